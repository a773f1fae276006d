// tracewatch's printing, message descriptions and messages: the printed line
// of a record, the descriptions file read line by line, the trust in a file
// found beside the program, and what it says when a session cannot be had;
// then the program itself for its usage, a malformed file, a default file in
// a folder others can write, and a session name in use.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/EtwFolder.h"
#include "platform/EtwSession.h"
#include "tests/support/TraceTestSupport.h"
#include "tools/lib/SessionProblems.h"
#include "tools/lib/TraceDescriptions.h"
#include "tools/lib/TraceText.h"
#include "tools/lib/TrustedPath.h"

namespace {

namespace fs = std::filesystem;
using tovel::EscapeControls;

// A user id other than the test's own, given files and folders by the tests that run as root; the
// expected messages print it as uid 65534.
constexpr uid_t kOtherUser = 65534;

TEST(EscapeControlsTest, EveryControlCharacterAndStrayByteIsEscaped) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"a forged line", "GetVersion\n12:00:00.000000 1 1 StepLog#10 forged",
       "GetVersion\\n12:00:00.000000 1 1 StepLog#10 forged"},
      {"a window title and a clear screen", "\x1b]0;owned\a\x1b[2J", "\\x1b]0;owned\\a\\x1b[2J"},
      {"named escapes", std::string("\a\b\t\n\v\f\r", 7), "\\a\\b\\t\\n\\v\\f\\r"},
      {"other C0 characters and DEL", std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
      {"C1 characters",
       "\xc2\x80\xc2\x9b"
       "1m\xc2\x9f",
       "\\u0080\\u009b1m\\u009f"},
      {"a lone 8-bit CSI",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"a cut sequence", "\xe4\xb8", "\\xe4\\xb8"},
      {"an overlong newline", "\xc0\x8a", "\\xc0\\x8a"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"printable texts stay", "中文 é € 😀 \\n", "中文 é € 😀 \\n"},
  };
  // The rows share one EXPECT, so SCOPED_TRACE puts the row's name into any failure.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EscapeControls(row.text), row.shown);
  }
}

// Series GUIDs in text form, written into the descriptions text and parsed into the records'
// series, so a record finds its description only when the two agree.
const char kStepLog[] = "3ff40cb1-6b65-4151-a3a6-6ed27941123c";
const char kFunction[] = "d1862245-5480-4646-8eda-97bf474f184a";

// Reads text as a descriptions file named messages.txt. A parse failure fails the calling test
// with the parser's message, but whatever was read is still returned.
tovel::TraceDescriptions Parse(const std::string& text) {
  std::istringstream in(text);
  tovel::TraceDescriptions descriptions;
  std::string error;
  EXPECT_TRUE(tovel::ParseTraceDescriptions(in, "messages.txt", &descriptions, &error)) << error;
  return descriptions;
}

// A record of process 42 and thread 7, which the printed lines show as "42 7" just after the
// stamp.
TraceRecord Record(const char* series, USHORT number,
                   const std::vector<std::vector<std::uint8_t>>& fields) {
  TraceRecord record;
  // One hour and 123456000 ns. The stamp is cut off before the text comparison, so all that
  // matters here is that it is a single word ahead of the first space.
  record.timestampNs = 1'000'000'000ull * 3600 + 123'456'000ull;
  EXPECT_TRUE(ParseGuid(series, &record.series));
  record.number = number;
  record.processId = 42;
  record.threadId = 7;
  record.fields = fields;
  return record;
}

// The part of a printed line after its time stamp.
std::string AfterStamp(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Each record must print as one line, and the whole line, stamp included, must hold no line feed,
// carriage return or escape. In the first case the narrow text's final line end is not printed,
// while the one inside it is escaped. In the second, the HEX32 bytes 57 00 07 80 read low byte
// first give 0x80070057, and %99999999999999999999999, past every argument and every integer type,
// is left as written. A number with no description prints as "raw" followed by its field bytes in
// hex.
TEST(FormatTraceLineTest, ARecordIsAlwaysOneLine) {
  const tovel::TraceDescriptions descriptions = Parse(
      std::string("series\t") + kStepLog + "\tStepLog\nseries\t" + kFunction + "\tFunction\n" +
      "message\t" + kStepLog + "\t10\tTRACE_FLAG_INFO\tSTR\t%1\n" + "message\t" + kFunction +
      "\t13\tTRACE_FLAG_HRESULT_ERROR\tWSTR,HEX32\t%1 (0x%2) %99999999999999999999999\n");
  const struct {
    const char* name;
    TraceRecord record;
    std::string shown;
  } cases[] = {
      {"a narrow text with a forged line and a clear screen",
       Record(kStepLog, 10,
              {tracetest::NarrowBytes(
                  "(Op -- \"Get\n01:02:03.000004 1 1 StepLog#10 x\x1b[2J\")\t\t--OK\n")}),
       "42 7 StepLog#10 (Op -- \"Get\\n01:02:03.000004 1 1 StepLog#10 x\\x1b[2J\")\\t\\t--OK"},
      {"a wide text with a bell, and a number too large for any value",
       Record(kFunction, 13, {tracetest::WideBytes(u"Op\a\u4e2d"), {0x57, 0, 7, 0x80}}),
       "42 7 Function#13 Op\\a中 (0x80070057) %99999999999999999999999"},
      {"no description: raw hex", Record(kStepLog, 99, {{0x0a, 0x1b}}), "42 7 StepLog#99 raw 0a1b"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The line comes without a trailing line end; AfterStamp drops everything up to the first
    // space.
    const std::string line = tovel::FormatTraceLine(descriptions, row.record);
    EXPECT_EQ(AfterStamp(line), row.shown);
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

// The good lines put each bad line at number 4, and every error starts with the file's name and
// that number. Only the start of the error is compared, so a row that gives just its first words
// leaves the rest unpinned. A number is refused when it is not digits, when it is 65536 (just past
// the range), and when it is too long for 32 bits. A kinds list with an empty last item is
// refused, and so is a line that starts with an escape.
TEST(ParseTraceDescriptionsTest, AMalformedLineIsNamedWithItsFileAndNumber) {
  // A comment, an empty line and a series line ending in CR LF: none of the three may make the
  // parse fail.
  const std::string good = std::string("# a comment\n\nseries\t") + kStepLog + "\tStepLog\r\n";
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"serie\tx\ty", "messages.txt:4: a line starts with \"series\", \"message\" or \"#\""},
      {"series\tnot-a-guid\tStepLog", "messages.txt:4: \"not-a-guid\" is not a GUID"},
      {"series\t3ff40cb1-6b65-4151-a3a6-6ed27941123c", "messages.txt:4: a series line has three"},
      {"message\t3ff40cb1-6b65-4151-a3a6-6ed27941123c\tten\tF\tSTR\t%1",
       "messages.txt:4: \"ten\" is not a message number (0 to 65535)"},
      {"message\t3ff40cb1-6b65-4151-a3a6-6ed27941123c\t65536\tF\tSTR\t%1",
       "messages.txt:4: \"65536\" is not a message number"},
      {"message\t3ff40cb1-6b65-4151-a3a6-6ed27941123c\t99999999999\tF\tSTR\t%1",
       "messages.txt:4: \"99999999999\" is not a message number"},
      {"message\t3ff40cb1-6b65-4151-a3a6-6ed27941123c\t1\tF\tSTR,FLOAT\t%1",
       "messages.txt:4: \"FLOAT\" is not a kind of value"},
      {"message\t3ff40cb1-6b65-4151-a3a6-6ed27941123c\t1\tF\tSTR,\t%1",
       "messages.txt:4: the kinds are a comma-separated list"},
      {"message\t3ff40cb1-6b65-4151-a3a6-6ed27941123c\t1", "messages.txt:4: a message line has"},
      {"\x1b[2Jseries", "messages.txt:4: a line starts with"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.line);
    std::istringstream in(good + row.line + "\n");
    tovel::TraceDescriptions descriptions;
    std::string error;
    EXPECT_FALSE(tovel::ParseTraceDescriptions(in, "messages.txt", &descriptions, &error));
    // rfind at position 0 is 0 only when error begins with says.
    EXPECT_EQ(error.rfind(row.says, 0), 0u) << error;
  }
}

// A message line may end after its kinds, with "-" for none, which gives no kinds and an empty
// text. A text runs to the end of its line, tabs and all, so "A\t%1 B %2" is one text. Messages
// are found by series GUID text and number.
TEST(ParseTraceDescriptionsTest, ReadsSeriesAndMessages) {
  const tovel::TraceDescriptions descriptions =
      Parse(std::string("series\t") + kStepLog + "\tStepLog\r\nmessage\t" + kStepLog +
            "\t11\tF\t-\nmessage\t" + kStepLog + "\t12\tF\tINT32,INT64\tA\t%1 B %2\n");
  // The series line ends in CR LF, yet the name is "StepLog": the CR is not part of the last
  // field.
  EXPECT_EQ(descriptions.seriesNames.at(kStepLog), "StepLog");
  const tovel::TraceDescription& none = descriptions.messages.at({kStepLog, 11});
  EXPECT_TRUE(none.kinds.empty());
  EXPECT_EQ(none.text, "");
  const tovel::TraceDescription& two = descriptions.messages.at({kStepLog, 12});
  EXPECT_EQ(two.kinds, (std::vector<std::string>{"INT32", "INT64"}));
  EXPECT_EQ(two.text, "A\t%1 B %2") << "a text keeps its tabs";
}

// A folder of the test's own under /tmp (sticky, root's).
class TempFolder {
 public:
  // mkdtemp replaces the Xs and makes a new folder that only this user can enter, so the test's
  // files sit below a folder of its own in /tmp.
  TempFolder() {
    char pattern[] = "/tmp/tovel-trust-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Takes the folder and all in it; the error_code form keeps a failure from throwing out of a
  // destructor.
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The file is reached through prefix/bin/.., a folder that is never made. Yet the trusted rows
// find nothing wrong, and the problems name prefix/share and below, so the path is normalized
// before its parts are examined. A folder that everyone writes passes only with the sticky bit
// (01777). Without it (0777), or with write for its group (0775), it is refused, as is a file that
// others can write (0646). Modes print as four octal digits.
TEST(UntrustedPathProblemTest, OnlyThisUserOrRootCanHaveChangedTheFileOrItsFolders) {
  const struct {
    const char* name;
    std::function<void(const fs::path& prefix)> spoil;
    std::string says;  // after the prefix; "" for trusted
  } cases[] = {
      {"own folders in sticky /tmp", [](const fs::path&) {}, ""},
      {"a sticky folder that everyone writes",
       [](const fs::path& prefix) { chmod((prefix / "share").c_str(), 01777); }, ""},
      {"a folder that everyone writes",
       [](const fs::path& prefix) { chmod((prefix / "share").c_str(), 0777); },
       "/share can be written by others (mode 0777)"},
      {"a folder that its group writes",
       [](const fs::path& prefix) { chmod((prefix / "share" / "tovelhost").c_str(), 0775); },
       "/share/tovelhost can be written by others (mode 0775)"},
      {"a file that everyone writes",
       [](const fs::path& prefix) {
         chmod((prefix / "share" / "tovelhost" / "m.txt").c_str(), 0646);
       },
       "/share/tovelhost/m.txt can be written by others (mode 0646)"},
      {"a folder that is a link",
       [](const fs::path& prefix) {
         // Moves the real folder and puts a relative link in its place: the path still leads to
         // the same file, yet the link itself is refused.
         fs::rename(prefix / "share", prefix / "elsewhere");
         fs::create_directory_symlink("elsewhere", prefix / "share");
       },
       "/share is a symbolic link"},
      {"a missing file",
       [](const fs::path& prefix) { fs::remove(prefix / "share" / "tovelhost" / "m.txt"); },
       "/share/tovelhost/m.txt cannot be examined: No such file or directory"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row, so one row's spoiling never reaches the next.
    TempFolder prefix;
    fs::create_directories(prefix.path() / "share" / "tovelhost");
    std::ofstream(prefix.path() / "share" / "tovelhost" / "m.txt") << "# none\n";
    // The row's one change, made only after the good layout is complete.
    row.spoil(prefix.path());
    const std::string problem =
        tovel::UntrustedPathProblem(prefix.path() / "bin" / ".." / "share/tovelhost/m.txt");
    // An empty says means no problem at all; otherwise the problem is the prefix followed by says.
    EXPECT_EQ(problem, row.says.empty() ? "" : prefix.path().string() + row.says);
  }
}

// Runs only as root, since only root can give a folder to another user.
TEST(UntrustedPathProblemTest, AFolderOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder another user's needs root";
  TempFolder prefix;
  fs::create_directories(prefix.path() / "share");
  ASSERT_EQ(chown((prefix.path() / "share").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(tovel::UntrustedPathProblem(prefix.path() / "share"),
            (prefix.path() / "share").string() + " belongs to another user (uid 65534)");
}

// One path is reused for every row and emptied first. The link's target, elsewhere, never exists,
// yet the link is named all the same: what is checked is the link itself, not what it points to. A
// missing block is no problem, and a plain file of this user's passes.
TEST(ControlBlockProblemTest, NamesALinkAnotherUsersFileOrAFolder) {
  TempFolder folder;
  const fs::path block = folder.path() / "provider.x";
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string says;  // after the path; "" for nothing wrong
  } cases[] = {
      {"none", [] { return true; }, ""},
      {"own file", [&] { return std::ofstream(block).good(); }, ""},
      {"a link", [&] { return symlink("elsewhere", block.c_str()) == 0; },
       " is a symbolic link: tracing never uses it; ask for it to be removed"},
      {"a folder", [&] { return mkdir(block.c_str(), 0700) == 0; },
       " is not a file: tracing never uses it; ask for it to be removed"},
      {"another user's",
       [&] {
         // Without root the && stops before anything is made, make returns false and the row is
         // skipped.
         return geteuid() == 0 && std::ofstream(block).good() &&
                chown(block.c_str(), kOtherUser, kOtherUser) == 0;
       },
       " belongs to another user (uid 65534): tracing never uses it; ask for it to be removed"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    // remove_all takes away a file, a folder or a link itself, whichever the last row left.
    fs::remove_all(block, ignored);
    if (!row.make()) continue;  // another user's file needs root
    EXPECT_EQ(tovel::ControlBlockProblem(block.string()),
              row.says.empty() ? "" : "its control block " + block.string() + row.says);
  }
}

// The facts are the folder, a problem already found with it (empty when none), and whether its
// file system is full. For a start refused with access denied, a folder problem comes before a
// full file system, and a full file system before files that cannot be made. Enabling checks the
// folder, then the control block's problem, then room. A found problem is quoted with a full stop
// added, and other errors are named by number. Each row checks only that its listed parts appear
// somewhere in the message.
TEST(SessionProblemsTest, EachFailureSaysWhyAndWhatToDo) {
  const tovel::TraceFolderFacts fine{"/dev/shm/tovel-etw-1", "", false};
  const tovel::TraceFolderFacts full{"/dev/shm/tovel-etw-1", "", true};
  // Full as well, yet the message gives its folder problem instead.
  const tovel::TraceFolderFacts others{"/dev/shm/tovel-etw-1", "the tracing folder is theirs",
                                       true};
  const struct {
    const char* name;
    std::string said;
    std::vector<std::string> holds;
  } cases[] = {
      {"name in use",
       tovel::SessionStartProblem(ERROR_ALREADY_EXISTS, fine),
       {"running already", "--session-name", "stop the running tracewatch", "--flags"}},
      {"bad name",
       tovel::SessionStartProblem(ERROR_INVALID_PARAMETER, fine),
       {"1 to 64 letters, digits, '.', '_' or '-'"}},
      {"no room for the session",
       tovel::SessionStartProblem(ERROR_ACCESS_DENIED, full),
       {"no room left for the session's files in /dev/shm/tovel-etw-1"}},
      {"a folder at fault comes first",
       tovel::SessionStartProblem(ERROR_ACCESS_DENIED, others),
       {"the tracing folder is theirs."}},
      {"a session's files that cannot be made",
       tovel::SessionStartProblem(ERROR_ACCESS_DENIED, fine),
       {"the session's files cannot be made in /dev/shm/tovel-etw-1"}},
      {"another error", tovel::SessionStartProblem(ERROR_NOT_ENOUGH_MEMORY, fine), {"error 8"}},
      {"enable: the folder first",
       tovel::EnableProblem(others, "its control block is a link"),
       {"the tracing folder is theirs."}},
      {"enable: then the block",
       tovel::EnableProblem(full, "its control block is a link"),
       {"its control block is a link."}},
      {"enable: then the room",
       tovel::EnableProblem(full, ""),
       {"no room left for its control block in /dev/shm/tovel-etw-1"}},
      {"enable: else",
       tovel::EnableProblem(fine, ""),
       {"its control block in /dev/shm/tovel-etw-1 cannot be opened or written"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (const std::string& part : row.holds)
      EXPECT_NE(row.said.find(part), std::string::npos) << row.said;
  }
}

// A session that cannot start for want of room says so: the folder on a
// small file system of the test's own, before and after it fills up.
TEST(SessionProblemsTest, NoRoomLeftIsSeenWhereTheFolderIs) {
  // Root only: a 16 KiB tmpfs is mounted over the test's own temporary folder and the tracing
  // folder is pointed inside it, so filling it touches nothing else.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const TempFolder place;
  if (mount("tmpfs", place.path().c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0)
    GTEST_SKIP() << "no file system can be mounted here";
  // A folder on the small file system, not made here.
  const std::string folder = (place.path() / "tovel-etw").string();
  // Declared after place, so it is destroyed first. The tracing folder is set back and the file
  // system detached (MNT_DETACH works even while in use) before TempFolder removes the mount
  // point. The value given to previousFolder is what SetUserFolderForTesting returns, the folder
  // in use before.
  const struct Unmount {
    const fs::path& path;
    std::string previousFolder;
    ~Unmount() {
      etw::SetUserFolderForTesting(previousFolder);
      umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{place.path(), etw::SetUserFolderForTesting(folder)};
  // Before the filler is written there is room.
  EXPECT_FALSE(tovel::ExamineTraceFolder().full);

  std::ofstream filler(place.path() / "filler", std::ios::binary);
  const std::string page(4096, 'f');
  // Up to 64 pages of 4096 bytes, 256 KiB against 16 KiB. Each page is flushed, so the first write
  // that finds no room fails the stream and ends the loop.
  for (int i = 0; i < 64 && filler; ++i) filler.write(page.data(), page.size()) << std::flush;
  ASSERT_FALSE(filler) << "the file system never filled up";
  DWORD error = 0;
  // The start fails with ERROR_ACCESS_DENIED rather than a no-room error, so only examining the
  // folder tells that its file system is full.
  EXPECT_EQ(TraceSession::Start(tracetest::UniqueSessionName("full"), &error), nullptr);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  const tovel::TraceFolderFacts facts = tovel::ExamineTraceFolder();
  EXPECT_TRUE(facts.full);
  // The whole message, with the folder's path and what to do about it.
  EXPECT_EQ(tovel::SessionStartProblem(error, facts),
            "there is no room left for the session's files in " + folder +
                ": its file system is full; free some room there.");
}

// --- The program -------------------------------------------------------------

struct ProgramRun {
  // -1 unless the program ran and exited.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs program with the arguments; its exit status (128 + signal when one
// ended it) and what it wrote.
ProgramRun RunProgram(const std::string& program, const std::string& arguments) {
  // A folder per run holds the two output files and is removed when the run returns.
  TempFolder folder;
  const fs::path out = folder.path() / "out";
  const fs::path err = folder.path() / "err";
  // The command goes through the shell, which splits program and arguments at spaces and sends
  // standard output and standard error to the two files.
  const std::string command =
      program + " " + arguments + " >" + out.string() + " 2>" + err.string();
  const int status = std::system(command.c_str());
  ProgramRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream outIn(out), errIn(err);
  // The files are read whole; the program has ended by the time std::system returns.
  run.out.assign(std::istreambuf_iterator<char>(outIn), {});
  run.err.assign(std::istreambuf_iterator<char>(errIn), {});
  return run;
}

// --help writes the usage to standard output, writes nothing to standard error, and exits 0.
TEST(TracewatchTest, HelpPrintsTheUsageAndSucceeds) {
  const ProgramRun run = RunProgram(TRACEWATCH_TRACE_TEST_PATH, "--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: tracewatch [--session-name NAME]", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("To change the flags"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// The bad line is the file's second, after a comment line. The error quotes the path as given, is
// all the program writes to standard error, and ends it with status 1.
TEST(TracewatchTest, AMalformedMessagesFileIsNamedAndEndsWithAnError) {
  TempFolder folder;
  const fs::path file = folder.path() / "messages.txt";
  std::ofstream(file) << "# descriptions\nmessage\t" << kStepLog << "\tten\tF\tSTR\t%1\n";
  const ProgramRun run =
      RunProgram(TRACEWATCH_TRACE_TEST_PATH, "--flags 0 --seconds 0 --messages " + file.string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "tracewatch: " + file.string() + ":2: \"ten\" is not a message number (0 to 65535)\n");
}

// An installed copy under a folder of the test's own: bin/tracewatch and
// share/tovelhost/trace-messages.txt.
class InstalledCopy {
 public:
  // Copies the test build of tracewatch into bin and the descriptions file into share/tovelhost
  // under a fresh prefix. In this layout the tests expect the program to find its default
  // descriptions.
  InstalledCopy() {
    fs::create_directories(prefix_.path() / "bin");
    fs::create_directories(prefix_.path() / "share" / "tovelhost");
    fs::copy_file(TRACEWATCH_TRACE_TEST_PATH, program());
    fs::copy_file(TRACE_MESSAGES_FILE, messages());
  }
  fs::path program() const { return prefix_.path() / "bin" / "tracewatch"; }
  fs::path messages() const {
    return prefix_.path() / "share" / "tovelhost" / "trace-messages.txt";
  }
  const fs::path& prefix() const { return prefix_.path(); }

 private:
  TempFolder prefix_;
};

// Runs the copy without --messages, so it looks for its default file. With folders that only this
// user writes, it says "messages described by" and names the file. With share open to everyone
// (0777, not sticky), it says it is not reading that file, yet it still exits 0.
TEST(TracewatchTest, ADefaultFileThatOthersCanChangeIsNotRead) {
  const std::string session = tracetest::UniqueSessionName("trust");
  const struct {
    const char* name;
    fs::perms share;
    std::string says;
  } cases[] = {
      {"folders of this user", fs::perms(0755), "messages described by "},
      {"a share folder that everyone writes", fs::perms(0777),
       "tracewatch: not reading the message descriptions in "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    InstalledCopy copy;
    // Replaces the mode of share alone; the folders below keep theirs.
    fs::permissions(copy.prefix() / "share", row.share);
    const ProgramRun run =
        RunProgram(copy.program().string(), "--flags 0 --seconds 0 --session-name " + session);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(row.says + copy.messages().string()), std::string::npos) << run.err;
  }
}

// A session of the same name is kept running until the test ends. tracewatch must fail with status
// 1, naming the session and error 183, and must say how to change the flags of the running one.
TEST(TracewatchTest, ASessionNameInUseSaysHowToChangeTheFlags) {
  const std::string name = tracetest::UniqueSessionName("inuse");
  auto running = TraceSession::Start(name);
  ASSERT_NE(running, nullptr);
  const ProgramRun run =
      RunProgram(TRACEWATCH_TRACE_TEST_PATH, "--flags 0 --seconds 0 --session-name " + name);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("tracewatch: cannot start session " + name +
                              " (error 183): a session of that name is running already",
                          0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("To change the flags, stop the running tracewatch"), std::string::npos)
      << run.err;
}

}  // namespace

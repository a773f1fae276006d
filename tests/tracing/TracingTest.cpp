// Step lines, value senders, named messages, the enable state and the global
// logger session, observed through a trace session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "Host/StatusCodes.h"
#include "Host/Tracing.h"
#include "platform/Registry.h"
#include "platform/Threads.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

// The environment handed to spawned programs, so they inherit the trace folder variable.
extern char** environ;

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

// Records are kept only when they carry this process's id.
const std::uint32_t kPid = static_cast<std::uint32_t>(getpid());
// A message number in the Misc series that marks where a collection ends.
constexpr USHORT kMarkerNumber = 999;

bool IsMarker(const TraceRecord& record) {
  return record.series == TraceSeries_Misc && record.number == kMarkerNumber;
}

class TracingTest : public ::testing::Test {
 protected:
  // Starts a session that enables the provider, then tracing (whose
  // registration hears of the enable at once).
  void StartEnabled(ULONG flags, UCHAR level = 4) {
    session_ = TraceSession::Start(UniqueSessionName("tracing"));
    ASSERT_TRUE(session_);
    // The enable comes before TraceStart, so the flags must already be in place when TraceStart
    // returns, with no wait.
    ASSERT_EQ(session_->EnableProvider(TraceControlGuid, flags, level), ERROR_SUCCESS);
    TraceStart();
    ASSERT_EQ(g_stTraceEnableState.dwEnableFlags.load(), flags);
  }
  // Changes the flags while tracing runs and waits until the host side has them.
  void SetFlags(ULONG flags) {
    ASSERT_EQ(session_->EnableProvider(TraceControlGuid, flags, 4), ERROR_SUCCESS);
    // New flags reach this process through the control callback, not at once, so the test waits
    // for them.
    ASSERT_TRUE(WaitFor([&] { return g_stTraceEnableState.dwEnableFlags.load() == flags; }));
  }
  // Sends a marker (no flag test) and returns what this process sent before it.
  std::vector<TraceRecord> CollectUntilMarker() {
    // The marker is sent with no flag test, so it arrives whatever the flags. Records of one
    // process arrive in order, so everything it sent earlier comes before the marker.
    TraceSendMessage(TraceSeries_Misc, kMarkerNumber, {});
    auto records = ReceiveUntil(*session_, kPid, IsMarker);
    EXPECT_FALSE(records.empty() || !IsMarker(records.back())) << "marker never arrived";
    if (!records.empty() && IsMarker(records.back())) records.pop_back();
    return records;
  }
  void TearDown() override {
    // Tracing is ended before its session is stopped.
    TraceEnd();
    session_.reset();
  }
  std::unique_ptr<TraceSession> session_;
};

// An OpenSSL error is queued first: the OpenSSL line must carry its text and leave the queue as it
// found it. An ok line is message 10 and a failed one 11. A failed status prints as eight hex
// digits, so 87 shows as 0x00000057 and -1 as 0xffffffff. A line is cut to 511 characters, which
// for a long step drops the tail, and on a failed line the reason too.
TEST_F(TracingTest, NarrowStepLinesHaveTheirFormats) {
  StartEnabled(TRACE_FLAG_ERROR | TRACE_FLAG_INFO);
  ERR_clear_error();
  ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
  // The error now last in the queue, compared again at the end.
  unsigned long queued = ERR_peek_last_error();
  char openssl[256];
  // The text that the OpenSSL line must end with.
  ERR_error_string_n(queued, openssl, sizeof openssl);
  const std::string longStep(600, 'x');

  struct Case {
    const char* name;
    std::function<void()> log;
    USHORT number;
    std::string expected;
  } cases[] = {
      {"ok", [] { LogLineOk("IOStream.cpp", 42, "ReadFromNativeMessaging", "read"); }, 10,
       "[IOStream.cpp(42)]:(ReadFromNativeMessaging -- read)\t\t--OK\n"},
      {"failed -1",
       [] {
         LogLineFailed("JSONUtility.cpp", 7, "ParseRequestMsgToJSON", "cJSON_Parse(pszRequestMsg)",
                       -1, "NULL == pJsonRoot");
       },
       11,
       "[JSONUtility.cpp(7):](ParseRequestMsgToJSON -- cJSON_Parse(pszRequestMsg))\t\t--Failed:(0xffffffff) [Reason:NULL == pJsonRoot]\n"},
      {"failed hresult",
       [] {
         LogLineFailed("Misc.cpp", 300, "Op", "Step", static_cast<std::int32_t>(0x8009002D), "R");
       },
       11, "[Misc.cpp(300):](Op -- Step)\t\t--Failed:(0x8009002d) [Reason:R]\n"},
      {"failed 87", [] { LogLineFailed("Misc.cpp", 1, "Op", "Step", 87, "R"); }, 11,
       "[Misc.cpp(1):](Op -- Step)\t\t--Failed:(0x00000057) [Reason:R]\n"},
      {"openssl",
       [] {
         LogLineFailedOpenssl("CertificateOperations.cpp", 9, "Op", "X509_STORE_add_cert", -1,
                              "1 != nResult");
       },
       11,
       std::string(
           "[CertificateOperations.cpp(9):](Op -- X509_STORE_add_cert)\t\t--Failed:(0xffffffff) [Reason:1 != nResult] Openssl ") +
           openssl + "\n"},
      {"cut at 511", [&] { LogLineOk("F.cpp", 1, "Op", longStep.c_str()); }, 10,
       ("[F.cpp(1)]:(Op -- " + longStep + ")\t\t--OK\n").substr(0, 511)},
      {"failed cut at 511", [&] { LogLineFailed("F.cpp", 1, "Op", longStep.c_str(), -1, "R"); }, 11,
       ("[F.cpp(1):](Op -- " + longStep).substr(0, 511)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.log();
    auto records = CollectUntilMarker();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].series == TraceSeries_StepLog);
    EXPECT_EQ(records[0].number, c.number);
    // The flags word that every step line carries.
    EXPECT_EQ(records[0].messageFlags, 0x2Bu);
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(NarrowField(records[0].fields[0]), c.expected);
  }
  EXPECT_EQ(ERR_peek_last_error(), queued) << "the error queue must stay as it was";
  ERR_clear_error();
}

// Wide lines go out as Function messages, 14 for ok and 13 for failed, each with its text and an
// int32 value. An ok text is just operation and step, with value 0; a failed one adds file, line
// and reason, with the HRESULT as the value. Texts are cut to 511 UTF-16 units, and a bare
// TraceHResult sends its text as given.
TEST_F(TracingTest, WideStepLinesGoThroughTraceHResult) {
  StartEnabled(TRACE_FLAG_HRESULT_ERROR | TRACE_FLAG_INFO);
  const std::u16string longStep(600, u'y');
  struct Case {
    const char* name;
    std::function<void()> log;
    USHORT number;
    std::u16string text;
    std::int32_t value;
  } cases[] = {
      {"ok", [] { WideLogLineOk(u"GetMacAddress", u"GetNetInfoString"); }, 14,
       u"GetMacAddress - GetNetInfoString", 0},
      {"failed",
       [] {
         WideLogLineFailed(u"TovelAgent.cpp", 120, u"GetMacAddress", u"CheckCertKeyUsage",
                           static_cast<HRESULT>(0xA0072401), u"PELLUM_OK != hResult");
       },
       13,
       u"[TovelAgent.cpp(120):] GetMacAddress - CheckCertKeyUsage [Reason:PELLUM_OK != hResult]",
       static_cast<std::int32_t>(0xA0072401)},
      {"cut at 511", [&] { WideLogLineOk(u"Op", longStep.c_str()); }, 14,
       (u"Op - " + longStep).substr(0, 511), 0},
      {"failed cut at 511",
       [&] { WideLogLineFailed(u"F.cpp", 3, u"Op", longStep.c_str(), E_FAIL, u"R"); }, 13,
       (u"[F.cpp(3):] Op - " + longStep).substr(0, 511), E_FAIL},
      {"bare text", [] { TraceHResult(E_OUTOFMEMORY, u"New Memory"); }, 13, u"New Memory",
       E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.log();
    auto records = CollectUntilMarker();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].series == TraceSeries_Function);
    EXPECT_EQ(records[0].number, c.number);
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_TRUE(WideField(records[0].fields[0]) == c.text);
    EXPECT_EQ(Int32Field(records[0].fields[1]), c.value);
  }
}

// A negative HRESULT is message 13 and goes only under TRACE_FLAG_HRESULT_ERROR. Zero and positive
// values are message 14 and go only under TRACE_FLAG_INFO. A row with 0 means nothing may arrive.
TEST_F(TracingTest, TraceHResultPicksMessageBySignAndFlag) {
  StartEnabled(0);
  struct Case {
    HRESULT value;
    ULONG flags;
    int expectedNumber;  // 0: nothing sent
  } cases[] = {
      {static_cast<HRESULT>(0x80070057), TRACE_FLAG_HRESULT_ERROR, 13},
      {static_cast<HRESULT>(0x80070057), TRACE_FLAG_INFO, 0},
      {87, TRACE_FLAG_INFO, 14},
      {87, TRACE_FLAG_HRESULT_ERROR, 0},
      {0, TRACE_FLAG_INFO, 14},
      {0, TRACE_FLAG_ERROR | TRACE_FLAG_FUNCTION, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value << " flags " << c.flags);
    // Flags change between rows while tracing runs.
    SetFlags(c.flags);
    TraceHResult(c.value, u"text");
    auto records = CollectUntilMarker();
    if (c.expectedNumber == 0) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].number, c.expectedNumber);
    EXPECT_EQ(Int32Field(records[0].fields.at(1)), c.value);
  }
}

// Of everything sent here, only the two failed narrow lines, plain and OpenSSL, get through under
// the error flag. Wide lines, TraceHResult, TraceHelper and the value message stay out.
TEST_F(TracingTest, OnlyErrorFlagShowsFailedNarrowLinesOnly) {
  StartEnabled(TRACE_FLAG_ERROR);
  LOG_OK("Op", "ok step");
  LOG_FAILED("Op", "failed step", -1, "reason one");
  WIDE_LOG_OK(u"Op", u"wide ok");
  WIDE_LOG_FAILED(u"Op", u"wide failed", E_FAIL, u"reason");
  TraceHResult(E_INVALIDARG, u"bare");
  { TraceHelper helper(u"Scoped"); }
  const std::int32_t value = 5;
  TRACE_VALUES(TraceMsg::IOStream::TranslationMode, value);
  LOG_FAILED_OPENSSL("Op", "openssl step", 6000, "reason two");
  auto records = CollectUntilMarker();
  ASSERT_EQ(records.size(), 2u);
  for (const TraceRecord& record : records) {
    EXPECT_TRUE(record.series == TraceSeries_StepLog);
    EXPECT_EQ(record.number, TraceMsg::StepLog::LineFailed.nNumber);
  }
  EXPECT_NE(NarrowField(records[0].fields[0]).find("failed step"), std::string::npos);
  EXPECT_NE(NarrowField(records[1].fields[0]).find("openssl step"), std::string::npos);
  // LOG_FAILED fills in the calling file's name.
  EXPECT_NE(NarrowField(records[0].fields[0]).find("[TracingTest.cpp("), std::string::npos);
}

// TraceHelper sends an entry and an exit, both carrying the name: a null name is sent as NULL and
// an empty one as <NULL>.
TEST_F(TracingTest, FunctionTracesCarryTheName) {
  StartEnabled(TRACE_FLAG_FUNCTION);
  struct Case {
    const char16_t* name;
    std::u16string sent;
  } cases[] = {{u"Invoke", u"Invoke"}, {nullptr, u"NULL"}, {u"", u"<NULL>"}};
  for (const Case& c : cases) {
    // The row is named by the size, since a char16_t text does not stream.
    SCOPED_TRACE(testing::Message() << c.sent.size());
    { TraceHelper helper(c.name); }
    auto records = CollectUntilMarker();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].number, TraceMsg::Function::Entry.nNumber);
    EXPECT_EQ(records[1].number, TraceMsg::Function::Exit.nNumber);
    for (const TraceRecord& record : records) {
      EXPECT_TRUE(record.series == TraceSeries_Function);
      EXPECT_TRUE(record.fields.at(0) == WideBytes(c.sent));
    }
  }
}

// The logger handle is changed by XOR so that it names no session, and every send fails and sets
// the last error. TraceHelper must still leave the caller's value in place, both on entry (1234)
// and on exit (the value set inside).
TEST_F(TracingTest, TraceHelperKeepsTheLastError) {
  StartEnabled(TRACE_FLAG_FUNCTION);
  // A logger handle that no session owns: every send fails and would set the
  // last error.
  g_stTraceEnableState.ullLoggerHandle.store(session_->LoggerHandle() ^ 0x5A5A);
  SetLastError(0);
  TraceSendMessage(TraceSeries_Misc, 10, {});
  ASSERT_NE(GetLastError(), 0u) << "a failed send should touch the last error";

  SetLastError(1234);
  {
    TraceHelper helper(u"Op");
    EXPECT_EQ(GetLastError(), 1234u);
    SetLastError(ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A session that does not enable the provider gets nothing: every flag is off, and all the sends
// below are dropped.
TEST_F(TracingTest, NothingIsSentWithoutAnEnablingSession) {
  session_ = TraceSession::Start(UniqueSessionName("quiet"));
  ASSERT_TRUE(session_);
  TraceStart();
  for (ULONG flag :
       {TRACE_FLAG_ERROR, TRACE_FLAG_HRESULT_ERROR, TRACE_FLAG_INFO, TRACE_FLAG_FUNCTION})
    EXPECT_FALSE(TraceEnabled(flag));
  TraceLogOk("ok");
  TraceLogFailed("failed");
  TraceHResult(E_FAIL, u"negative");
  TraceHResult(0, u"zero");
  { TraceHelper helper(u"Scoped"); }
  TraceSendMessage(TraceSeries_IOStream, 10, {});
  // Now enable: the first record this process sends must be the marker.
  SetFlags(TRACE_FLAG_ERROR);
  EXPECT_TRUE(CollectUntilMarker().empty());
}

TEST_F(TracingTest, RegistrationHearsOfAnEarlierEnable) {
  // Level 3, checked just below.
  StartEnabled(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 3);  // checks the flags right after TraceStart
  EXPECT_EQ(g_stTraceEnableState.byEnableLevel.load(), 3);
  EXPECT_EQ(g_stTraceEnableState.ullLoggerHandle.load(), session_->LoggerHandle());
  EXPECT_NE(g_stTraceEnableState.ullRegistrationHandle.load(), 0u);
  EXPECT_TRUE(TraceEnabled(TRACE_FLAG_INFO));
  EXPECT_FALSE(TraceEnabled(TRACE_FLAG_FUNCTION));

  // After TraceEnd the registration is gone, and even the unconditional marker does not reach the
  // session within 100 ms.
  TraceEnd();
  EXPECT_EQ(g_stTraceEnableState.ullRegistrationHandle.load(), 0u);
  EXPECT_FALSE(TraceEnabled(TRACE_FLAG_INFO));
  TraceLogOk("after the end");
  TraceSendMessage(TraceSeries_Misc, kMarkerNumber, {});
  EXPECT_TRUE(Drain(*session_, kPid, std::chrono::milliseconds(100)).empty());
}

// A disable from the session reaches this process through the callback; once the logger handle is
// 0, flags and level are 0 as well.
TEST_F(TracingTest, DisableFromTheSessionClearsTheState) {
  StartEnabled(TRACE_FLAG_INFO, 2);
  ASSERT_EQ(session_->DisableProvider(TraceControlGuid), ERROR_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return g_stTraceEnableState.ullLoggerHandle.load() == 0; }));
  EXPECT_EQ(g_stTraceEnableState.dwEnableFlags.load(), 0u);
  EXPECT_EQ(g_stTraceEnableState.byEnableLevel.load(), 0);
}

// Each listed code is answered with ERROR_INVALID_PARAMETER and leaves the state as it was. A
// disable whose header context is the state's logger handle, 77, then clears all three values.
TEST(TraceControlCallbackTest, AnswersOtherRequestsWithInvalidParameter) {
  TraceEnableState state;
  state.ullLoggerHandle = 77;
  state.dwEnableFlags = 5;
  state.byEnableLevel = 2;
  for (ULONG code : {0u, 1u, 3u, 6u, 9u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(TraceControlCallback(static_cast<WMIDPREQUESTCODE>(code), &state, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(state.ullLoggerHandle.load(), 77u);
    EXPECT_EQ(state.dwEnableFlags.load(), 5u);
    EXPECT_EQ(state.byEnableLevel.load(), 2);
  }
  WNODE_HEADER header{};
  header.HistoricalContext = 77;
  EXPECT_EQ(TraceControlCallback(WMI_DISABLE_EVENTS, &state, nullptr, &header), ERROR_SUCCESS);
  EXPECT_EQ(state.ullLoggerHandle.load(), 0u);
  EXPECT_EQ(state.dwEnableFlags.load(), 0u);
  EXPECT_EQ(state.byEnableLevel.load(), 0);
}

// A null narrow text is sent as NULL and an empty one as empty, but an empty wide text is sent as
// <NULL>. Numbers go as their bytes in memory, low byte first here: -2 as FE FF FF FF, and
// 0x0102030405060708 as 08 down to 01.
TEST(TraceArgTest, TextsAndNumbersAreSentAsTheirBytes) {
  struct Case {
    const char* name;
    TraceArg arg;
    std::vector<std::uint8_t> bytes;
  };
  const std::int32_t n32 = -2;
  const std::uint64_t n64 = 0x0102030405060708ull;
  std::vector<std::uint8_t> n32Bytes(4, 0xFF);
  n32Bytes[0] = 0xFE;
  Case cases[] = {
      {"null narrow", MakeTraceArg(static_cast<const char*>(nullptr)), NarrowBytes("NULL")},
      {"empty narrow", MakeTraceArg(""), NarrowBytes("")},
      {"narrow", MakeTraceArg("abc"), NarrowBytes("abc")},
      {"null wide", MakeTraceArg(static_cast<const char16_t*>(nullptr)), WideBytes(u"NULL")},
      {"empty wide", MakeTraceArg(u""), WideBytes(u"<NULL>")},
      {"wide", MakeTraceArg(u"ab"), WideBytes(u"ab")},
      {"int32", MakeTraceArg(n32), n32Bytes},
      {"uint64", MakeTraceArg(n64), {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cbData must equal the byte count before the bytes themselves are compared.
    ASSERT_EQ(c.arg.cbData, c.bytes.size());
    EXPECT_EQ(std::memcmp(c.arg.pData, c.bytes.data(), c.bytes.size()), 0);
  }
}

// Zero and negative statuses stay as they are. A positive one keeps its low 16 bits under
// 0x80070000, plus its 0x20000000 bit when set. So 87 becomes 0x80070057, 6000 (0x1770) becomes
// 0x80071770, and 0x20012345 becomes 0xA0072345, losing its 0x10000 bit.
TEST(StatusToHResultTest, FoldsPositiveStatuses) {
  struct Case {
    std::uint32_t status;
    std::uint32_t hresult;
  } cases[] = {
      {0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0x80070057, 0x80070057},
      {87, 0x80070057},
      {6000, 0x80071770},
      {1, 0x80070001},
      {0x20002401, 0xA0072401},
      {0x20012345, 0xA0072345},
      {0x00012345, 0x80072345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    EXPECT_EQ(static_cast<std::uint32_t>(StatusToHResult(static_cast<std::int32_t>(c.status))),
              c.hresult);
  }
}

// --- Enable from another process ------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const std::string& stdoutFile) {
  // Standard output goes to stdoutFile, made or emptied with mode 0600; standard error stays this
  // process's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // posix_spawn takes char* but leaves the strings unchanged; argv must end with a null.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is the program's path; posix_spawn does not search PATH.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Checks until the timeout. A child still running then is killed and reaped; nullopt also stands
// for a child that did not exit normally.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// tracewatch enables the provider from another process with flags 0x5 and level 3, keeps only this
// process's records, and ends by itself after two. Its session's logger handle, read through a
// query by name, must be the one the callback stored here.
TEST_F(TracingTest, AnotherProcessEnablesAndDisablesWhileRunning) {
  TraceStart();
  ASSERT_FALSE(TraceEnabled(TRACE_FLAG_INFO));
  const std::string name = UniqueSessionName("watch");
  const fs::path output = ProgramTraceFolder().root() / (name + ".out");
  pid_t child = Spawn({TRACEWATCH_TRACE_TEST_PATH, "--session-name", name, "--flags", "0x5",
                       "--level", "3", "--pid", std::to_string(kPid), "--count", "2", "--seconds",
                       "30", "--messages", TRACE_MESSAGES_FILE},
                      output.string());
  ASSERT_GT(child, 0);
  // If an assertion returns early, the watcher is still killed; Reaped is called once WaitChild
  // has reaped it.
  KilledAtEnd watching(child);

  // The control callback runs in this process with the other session's values.
  ASSERT_TRUE(WaitFor([] { return g_stTraceEnableState.dwEnableFlags.load() == 0x5; }));
  EXPECT_EQ(g_stTraceEnableState.byEnableLevel.load(), 3);
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  std::u16string wideName(name.begin(), name.end());
  // The query answers ERROR_MORE_DATA, which the test accepts, and still fills in
  // HistoricalContext.
  ASSERT_EQ(ControlTraceW(0, wideName.c_str(), &properties, EVENT_TRACE_CONTROL_QUERY),
            ERROR_MORE_DATA);
  EXPECT_EQ(g_stTraceEnableState.ullLoggerHandle.load(), properties.Wnode.HistoricalContext);

  LogLineOk("TracingTest.cpp", 1, "Op", "seen by the watcher");
  LogLineFailed("TracingTest.cpp", 2, "Op", "failed for the watcher", -1, "x != y");
  const std::optional<int> exit = WaitChild(child, std::chrono::seconds(30));
  watching.Reaped();
  ASSERT_EQ(exit, 0);

  // The watcher's session has ended: the provider is disabled again.
  EXPECT_TRUE(WaitFor([] { return g_stTraceEnableState.ullLoggerHandle.load() == 0; }));
  EXPECT_EQ(g_stTraceEnableState.dwEnableFlags.load(), 0u);

  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // In a printed line, the process id stands between spaces.
  const std::string who = " " + std::to_string(kPid) + " ";
  EXPECT_NE(lines[0].find(who), std::string::npos);
  // Tabs, like every control character, print escaped.
  EXPECT_NE(lines[0].find("StepLog#10 [TracingTest.cpp(1)]:(Op -- seen by the watcher)\\t\\t--OK"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(
      lines[1].find(
          "StepLog#11 [TracingTest.cpp(2):](Op -- failed for the watcher)\\t\\t--Failed:(0xffffffff) "
          "[Reason:x != y]"),
      std::string::npos)
      << lines[1];
}

// A traced text that holds a line end and terminal commands (a request's
// method name, say) prints as one line with them escaped.
TEST_F(TracingTest, TracewatchPrintsARecordAsOneLine) {
  // A step text holding a line feed, a forged line and a title command must come out as one line,
  // with each of them escaped. With --count 1, the single record ends the watcher.
  TraceStart();
  const std::string name = UniqueSessionName("oneline");
  const fs::path output = ProgramTraceFolder().root() / (name + ".out");
  pid_t child = Spawn(
      {TRACEWATCH_TRACE_TEST_PATH, "--session-name", name, "--flags", "0x4", "--pid",
       std::to_string(kPid), "--count", "1", "--seconds", "30", "--messages", TRACE_MESSAGES_FILE},
      output.string());
  ASSERT_GT(child, 0);
  KilledAtEnd watching(child);
  // The line is sent only once the watcher's enable has arrived; before that it would be dropped.
  ASSERT_TRUE(WaitFor([] { return g_stTraceEnableState.dwEnableFlags.load() == 0x4; }));
  LogLineOk("TracingTest.cpp", 1, "Op", "Get\n01:02:03.000004 1 1 StepLog#10 forged\x1b]0;t\a");
  const std::optional<int> exit = WaitChild(child, std::chrono::seconds(30));
  watching.Reaped();
  ASSERT_EQ(exit, 0);

  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("(Op -- Get\\n01:02:03.000004 1 1 StepLog#10 forged\\x1b]0;t\\a)"),
            std::string::npos)
      << lines[0];
}

// A tracewatch that falls behind says, where records are missing, how many
// of which process were lost: with the lines it printed they add up to what
// was sent.
TEST(TracewatchLossTest, SaysHowManyRecordsOfAProcessWereLostWhereTheyAreMissing) {
  // The watcher is stopped while 30000 records go to its session, so its queue overflows. After it
  // resumes, message 11 is retried until the session takes it. Loss reports appear on standard
  // output among the records. Printed records and reported losses must add up to sent, which
  // counts every call, including those that returned an error.
  const std::string name = UniqueSessionName("lost");
  const fs::path output = ProgramTraceFolder().root() / (name + ".out");
  const pid_t child =
      Spawn({TRACEWATCH_TRACE_TEST_PATH, "--session-name", name, "--flags", "0", "--pid",
             std::to_string(kPid), "--seconds", "60", "--messages", TRACE_MESSAGES_FILE},
            output.string());
  ASSERT_GT(child, 0);
  KilledAtEnd watching(child);
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  const std::u16string wideName(name.begin(), name.end());
  // The logger handle can be read only once the session exists.
  EXPECT_TRUE(WaitFor([&] {
    return ControlTraceW(0, wideName.c_str(), &properties, EVENT_TRACE_CONTROL_QUERY) ==
           ERROR_MORE_DATA;
  }));
  const TRACEHANDLE logger = properties.Wnode.HistoricalContext;
  // A fresh series that no description names.
  const GUID series = RandomGuid();
  const std::string text = "a line of the burst";
  std::uint64_t sent = 0;
  auto send = [&](USHORT number) {  // 11 for the last
    ++sent;
    // The text is sent with its terminating null.
    return TraceMessage(logger, 0x2B, &series, number, text.c_str(), text.size() + 1,
                        static_cast<const void*>(nullptr));
  };
  // Stopped, it reads nothing while the burst fills the queue and overflows.
  kill(child, SIGSTOP);
  for (int i = 0; i < 30000; ++i) send(10);
  kill(child, SIGCONT);
  bool lastSent = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !lastSent && std::chrono::steady_clock::now() < until;) {
    // A send fails while the queue is still full, so it is tried again every millisecond.
    lastSent = send(11) == ERROR_SUCCESS;
    if (!lastSent) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(lastSent);
  const auto lines = [&] {
    std::ifstream in(output);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  };
  // Message 11 is the last one sent, so once its line is last, everything before it has been
  // written.
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto all = lines();
        return !all.empty() && all.back().find("#11 ") != std::string::npos;
      },
      30s));
  // SIGTERM must end tracewatch with status 0.
  kill(child, SIGTERM);
  const std::optional<int> exit = WaitChild(child, 10s);
  watching.Reaped();
  EXPECT_EQ(exit, 0);

  const std::string lossEnd = " of process " + std::to_string(kPid) + " were lost here";
  std::uint64_t printed = 0;
  std::uint64_t lost = 0;
  for (const std::string& line : lines()) {
    if (line.rfind("tracewatch: ", 0) == 0) {
      EXPECT_NE(line.find(lossEnd), std::string::npos) << line;
      // A loss line starts with its count, which stoull reads.
      lost += std::stoull(line.substr(std::strlen("tracewatch: ")));
    } else {
      ++printed;
    }
  }
  EXPECT_GT(lost, 0u) << "nothing was lost: the burst fit the queue";
  EXPECT_EQ(printed + lost, sent) << printed << " printed, " << lost << " reported lost";
  fs::remove(output);
}

// --- Global logger session --------------------------------------------------

// The registry root that the test fills is one of the test's own, beside
// its tracing folder.
class GlobalLoggerTest : public TracingTest {
 protected:
  // A fresh registry root each time; the case loop below also calls SetUp and TearDown itself for
  // every case.
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(root_);
    SetRegistryRootForTesting(root_.c_str());
  }
  // Tracing ends before the global logger stops, and then the registry root is set back to the
  // program's.
  void TearDown() override {
    TracingTest::TearDown();
    globalLogger_.reset();
    SetRegistryRootForTesting(TOVEL_TEST_REGISTRY_ROOT);
    fs::remove_all(root_);
  }
  // The registry is files: a DWORD value is a file named <name>.dword in its key's folder, and an
  // empty subKey means the GlobalLogger key itself.
  void SetValue(const char* subKey, const char* name, const std::string& value) const {
    fs::path key = root_ / "SYSTEM/CurrentControlSet/Control/Wmi/GlobalLogger" / subKey;
    WriteFile(key / (std::string(name) + ".dword"), value);
  }
  const fs::path root_ = ProgramTraceFolder().root() / "registry";
  std::unique_ptr<TraceSession> globalLogger_;
};

// Tracing attaches to a running GlobalLogger only when Start is exactly 1. Start 0, Start 2, a
// missing Start, or no session leaves it detached, with flags and level 0. The provider's Flags
// 0x80000005 arrive as 0x5, and Level 0x1234 as its low byte 0x34. Without those values it still
// attaches, with 0 for both.
TEST_F(GlobalLoggerTest, FollowsTheRegistryWhenConfigured) {
  constexpr const char* kProviderKey = "5c8f2a58-369a-44f0-9235-c05ecb1dd73e";
  struct Case {
    const char* name;
    const char* start;  // null: no value
    const char* flags;
    const char* level;
    bool sessionRunning;
    bool attached;
    ULONG expectedFlags;
    UCHAR expectedLevel;
  } cases[] = {
      {"configured", "1", "0x80000005", "0x1234", true, true, 0x5, 0x34},
      {"no provider values", "1", nullptr, nullptr, true, true, 0, 0},
      {"start 0", "0", "0x5", "4", true, false, 0, 0},
      {"start 2", "2", "0x5", "4", true, false, 0, 0},
      {"no start", nullptr, "0x5", "4", true, false, 0, 0},
      {"session not running", "1", "0x5", "4", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry root, so the values of one case never reach the
    // next.
    SetUp();
    if (c.start) SetValue("", "Start", c.start);
    if (c.flags) SetValue(kProviderKey, "Flags", c.flags);
    if (c.level) SetValue(kProviderKey, "Level", c.level);
    if (c.sessionRunning) {
      globalLogger_ = TraceSession::Start("GlobalLogger");
      ASSERT_TRUE(globalLogger_);
    }
    TraceStart();
    EXPECT_EQ(g_stTraceEnableState.ullLoggerHandle.load(),
              c.attached ? globalLogger_->LoggerHandle() : 0u);
    EXPECT_EQ(g_stTraceEnableState.dwEnableFlags.load(), c.expectedFlags);
    EXPECT_EQ(g_stTraceEnableState.byEnableLevel.load(), c.expectedLevel);
    // When the attached flags include TRACE_FLAG_INFO, a line must reach the global logger's own
    // session.
    if (c.attached && c.expectedFlags & TRACE_FLAG_INFO) {
      TraceLogOk("to the global logger");
      // The predicate takes the first record of this process.
      auto records = ReceiveUntil(*globalLogger_, kPid, [](const TraceRecord&) { return true; });
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(NarrowField(records[0].fields[0]), "to the global logger");
    }
    TearDown();
  }
}

// Even with the global logger running and configured, a session that enables the provider is the
// one tracing attaches to.
TEST_F(GlobalLoggerTest, AnEnablingSessionComesFirst) {
  SetValue("", "Start", "1");
  SetValue("5c8f2a58-369a-44f0-9235-c05ecb1dd73e", "Flags", "0x4");
  globalLogger_ = TraceSession::Start("GlobalLogger");
  ASSERT_TRUE(globalLogger_);
  StartEnabled(TRACE_FLAG_FUNCTION);
  EXPECT_EQ(g_stTraceEnableState.ullLoggerHandle.load(), session_->LoggerHandle());
  EXPECT_EQ(g_stTraceEnableState.dwEnableFlags.load(), TRACE_FLAG_FUNCTION);
}

// --- Named messages --------------------------------------------------------

// A named message in the description file's terms.
struct NamedMessage {
  std::string name;
  std::string guid;
  int number;
  ULONG flag;
  std::string kinds;  // comma-separated, "-" for none
};

// The generator writes the kinds by TraceKindName and Describe expects them
// by it too, so the comparison below cannot see a wrong name; the names are
// the description file's format (resources/trace/README.md), which consumers
// spell out themselves, and are pinned here.
static_assert(std::string_view(TraceKindName(TraceKind::INT32)) == "INT32" &&
              std::string_view(TraceKindName(TraceKind::HEX32)) == "HEX32" &&
              std::string_view(TraceKindName(TraceKind::INT64)) == "INT64" &&
              std::string_view(TraceKindName(TraceKind::STR)) == "STR" &&
              std::string_view(TraceKindName(TraceKind::WSTR)) == "WSTR");

// A fold expression joins the kinds' names with commas. A message with no kinds gets "-", and the
// GUID is formatted the way the file writes it.
template <TraceKind... Kinds>
NamedMessage Describe(const char* name, const TraceMessageId<Kinds...>& message) {
  std::string kinds;
  ((kinds += (kinds.empty() ? "" : ",") + std::string(TraceKindName(Kinds))), ...);
  return {name, FormatGuid(*message.pSeries), message.nNumber, message.dwFlag,
          kinds.empty() ? "-" : kinds};
}

// Each TRACE_MESSAGE entry of the message list expands to one Describe call, giving one element
// per named message. The file's message lines are split at tabs, kept only when they have exactly
// six fields, and keyed by series GUID and number. The counts must be equal, and each named
// message must find its line with the same flag and kinds.
TEST(TraceMessageIdTest, NamedMessagesAgreeWithTheDescriptionFile) {
  const std::map<std::string, ULONG> flags = {
      {"TRACE_FLAG_ERROR", TRACE_FLAG_ERROR},
      {"TRACE_FLAG_HRESULT_ERROR", TRACE_FLAG_HRESULT_ERROR},
      {"TRACE_FLAG_INFO", TRACE_FLAG_INFO},
      {"TRACE_FLAG_FUNCTION", TRACE_FLAG_FUNCTION}};
  struct Described {
    std::string flag;
    std::string kinds;
  };
  std::map<std::pair<std::string, int>, Described> described;  // by series guid and number
  std::ifstream in(TRACE_MESSAGES_FILE);
  ASSERT_TRUE(in) << TRACE_MESSAGES_FILE;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::stringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) parts.push_back(part);
    if (parts.size() == 6 && parts[0] == "message")
      described[{parts[1], std::stoi(parts[2])}] = {parts[3], parts[4]};
  }
  const NamedMessage named[] = {
#define TRACE_MESSAGE(series, number, name, flag, text, ...) \
  Describe(#series "::" #name, TraceMsg::series::name),
#include "resources/trace/TraceMessageFiles.inc"
#undef TRACE_MESSAGE
  };
  EXPECT_EQ(std::size(named), described.size());
  for (const NamedMessage& message : named) {
    SCOPED_TRACE(message.name);
    auto it = described.find({message.guid, message.number});
    ASSERT_NE(it, described.end());
    // The flag's name must be one of the four known flags.
    ASSERT_EQ(flags.count(it->second.flag), 1u);
    EXPECT_EQ(flags.at(it->second.flag), message.flag);
    EXPECT_EQ(it->second.kinds, message.kinds);
  }
}

TEST_F(TracingTest, NamedTracePointsSendTheirSeriesNumberAndValues) {
  StartEnabled(TRACE_FLAG_ERROR | TRACE_FLAG_INFO);
  const std::int64_t seconds = 0x0102030405060708;
  const std::uint32_t usage = 0xA0;
  // The bytes of a value as it lies in memory.
  auto bytes = [](const auto& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return std::vector<std::uint8_t>(p, p + sizeof(value));
  };
  struct Case {
    const char* name;
    std::function<void()> send;
    const GUID& series;
    USHORT number;
    std::vector<std::vector<std::uint8_t>> fields;
  } cases[] = {
      {"point",
       [] { TRACE_POINT(TraceMsg::IOStream::ConversationOver); },
       TraceSeries_IOStream,
       14,
       {}},
      {"text and 64-bit",
       [&] {
         TRACE_VALUES(TraceMsg::CertificateOperations::SecondsSince1970, "notAfter", seconds);
       },
       TraceSeries_CertificateOperations,
       13,
       {NarrowBytes("notAfter"), bytes(seconds)}},
      {"two flag words",
       [&] { TRACE_VALUES(TraceMsg::CertificateOperations::X509KeyUsage, usage, usage); },
       TraceSeries_CertificateOperations,
       17,
       {bytes(usage), bytes(usage)}},
      {"wide text",
       [] { TRACE_VALUES(TraceMsg::TovelAgent::ServerCertificate, u"MIIB"); },
       TraceSeries_TovelAgent,
       10,
       {WideBytes(u"MIIB")}},
      {"error flag",
       [] { TRACE_VALUES(TraceMsg::IOStream::ReadFailed, 5); },
       TraceSeries_IOStream,
       13,
       {bytes(std::int32_t{5})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    auto records = CollectUntilMarker();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].series == c.series);
    EXPECT_EQ(records[0].number, c.number);
    EXPECT_TRUE(records[0].fields == c.fields);
  }
  // Under a flag that is off nothing is sent, and the values are not evaluated.
  SetFlags(TRACE_FLAG_ERROR);
  int evaluated = 0;
  TRACE_VALUES(TraceMsg::IOStream::TranslationMode, ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(CollectUntilMarker().empty());
}

}  // namespace

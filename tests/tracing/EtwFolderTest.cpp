// The event tracing stand-in's folder: only a private folder of this user
// is used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/Etw.h"
#include "platform/EtwFolder.h"
#include "platform/UniqueFd.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

// Each case makes something at a path and checks whether OpenPrivateFolder accepts it. Every
// accepted folder, whether newly made or already there, must end with mode 0700.
TEST(EtwFolderTest, OnlyAPrivateFolderOfThisUserIsUsed) {
  const PrivateTraceFolder place("folder");
  const fs::path own = place.root() / "own";
  fs::create_directory(own);
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool accepted;
  } cases[] = {
      {"missing: made", [&] { return place.root() / "new"; }, true},
      {"this user's, open to others: made private",
       [&] {
         fs::path p = place.root() / "open";
         fs::create_directory(p);
         // chmod is used rather than a mode at creation, because the umask would narrow 0777.
         chmod(p.c_str(), 0777);
         return p;
       },
       true},
      {"a symbolic link to this user's folder",
       [&] {
         fs::path p = place.root() / "link";
         // The link leads to a folder of the same user and is still refused, so the path is judged
         // by what it is, not by what it points to.
         fs::create_directory_symlink(own, p);
         return p;
       },
       false},
      {"a regular file",
       [&] {
         fs::path p = place.root() / "file";
         WriteFile(p, "x");
         return p;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // make runs inside the loop, so each case's object is created just before it is opened.
    const fs::path path = c.make();
    const tovel::UniqueFd fd = etw::OpenPrivateFolder(path.string());
    EXPECT_EQ(fd.get() >= 0, c.accepted);
    if (fd.get() >= 0) {
      struct stat st {};
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      // Checked through the returned fd, so it is the opened folder itself that is private,
      // including the one that was 0777.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

// Hands a folder to another uid, then expects OpenPrivateFolder and every tracing entry point to
// refuse it.
TEST(EtwFolderTest, AFolderOfAnotherUserIsNeverTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  const PrivateTraceFolder place("other");
  std::filesystem::create_directory(place.folder());
  // After this the folder belongs to a uid other than this process's.
  ASSERT_EQ(chown(place.folder().c_str(), 65534, 65534), 0);
  EXPECT_LT(etw::OpenPrivateFolder(place.folder().string()).get(), 0);

  // Nothing of tracing works there: no session, no registration, no query.
  DWORD error = 0;
  // Start returns nullptr and reports its error through the out parameter.
  EXPECT_EQ(TraceSession::Start(UniqueSessionName("other"), &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  const GUID guid = RandomGuid();
  EXPECT_EQ(RecordingProvider(guid).result(), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  // A query by name finds no session, because no record in that folder is used.
  EXPECT_EQ(ControlTraceW(0, u"GlobalLogger", &properties, EVENT_TRACE_CONTROL_QUERY),
            ERROR_WMI_INSTANCE_NOT_FOUND);
  // Nothing was made in it either.
  EXPECT_TRUE(std::filesystem::is_empty(place.folder()));
}

// A folder at path of owner with mode.
void MakeFolder(const fs::path& path, uid_t owner, mode_t mode) {
  // create_directory leaves an existing folder as it is, so owner and mode are set afterwards;
  // chmod comes last, so the exact mode, sticky bit included, is what stays.
  fs::create_directory(path);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The folder lies in the user's runtime folder only when nobody else could
// have made or changed that folder; elsewhere it lies in /dev/shm.
TEST(EtwFolderTest, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of root and of another user need root to make";
  const PrivateTraceFolder place("runtime");
  // Using another user's uid lets root make runtime folders that user owns and roots that user
  // does not.
  const uid_t user = kOtherUser;
  const std::string uid = std::to_string(user);
  enum class Made { Folder, Nothing, LinkToFolder, File };
  // Only the first two cases are accepted: a folder owned by the user that neither group nor
  // others may write (0755 passes, 0770 and 0703 do not), in a root owned by root that no one else
  // may write, reached without any link.
  struct Case {
    const char* name;
    Made runtime;  // what <root>/<uid> is
    uid_t runtimeOwner;
    mode_t runtimeMode;
    uid_t rootOwner;
    mode_t rootMode;
    bool rootIsLink;  // the root is looked for through a link to it
    bool inRuntimeFolder;
  } cases[] = {
      {"the user's", Made::Folder, user, 0700, 0, 0755, false, true},
      {"the user's, open to read", Made::Folder, user, 0755, 0, 0755, false, true},
      {"absent", Made::Nothing, user, 0700, 0, 0755, false, false},
      {"another user's", Made::Folder, user - 1, 0700, 0, 0755, false, false},
      {"a link to a folder of the user", Made::LinkToFolder, user, 0700, 0, 0755, false, false},
      {"a file of the user", Made::File, user, 0700, 0, 0755, false, false},
      {"writable by its group", Made::Folder, user, 0770, 0, 0755, false, false},
      {"writable by others", Made::Folder, user, 0703, 0, 0755, false, false},
      {"in a root of another user", Made::Folder, user, 0700, user, 0755, false, false},
      {"in a root its group may write", Made::Folder, user, 0700, 0, 0775, false, false},
      {"in a sticky root others may write", Made::Folder, user, 0700, 0, 01757, false, false},
      {"in a root that is a link", Made::Folder, user, 0700, 0, 0755, true, false},
  };
  // Each case gets its own root, run-1, run-2 and so on, so no case sees another's folders.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = place.root() / ("run-" + std::to_string(++number));
    MakeFolder(root, c.rootOwner, c.rootMode);
    const fs::path runtime = root / uid;
    switch (c.runtime) {
      case Made::Folder: MakeFolder(runtime, c.runtimeOwner, c.runtimeMode); break;
      case Made::Nothing: break;
      case Made::LinkToFolder:
        // The link's target has the accepted owner and mode, so being a link is the only reason it
        // fails.
        MakeFolder(root / "elsewhere", c.runtimeOwner, c.runtimeMode);
        fs::create_directory_symlink(root / "elsewhere", runtime);
        break;
      case Made::File:
        WriteFile(runtime, "x");
        // The file gets the user's ownership, so only its type differs from an accepted folder.
        ASSERT_EQ(chown(runtime.c_str(), c.runtimeOwner, c.runtimeOwner), 0);
        break;
    }
    fs::path looked = root;
    // looked becomes <root>-link, a link to root, and the runtime folder is then sought through
    // it.
    if (c.rootIsLink) fs::create_directory_symlink(root, looked += "-link");
    // An accepted runtime folder gives a folder under <looked>/<uid>; every refused case falls
    // back to a per-uid name in /dev/shm.
    EXPECT_EQ(etw::UserFolderPathFor(user, looked.string()),
              c.inRuntimeFolder ? looked.string() + "/" + uid + "/tovel-etw"
                                : "/dev/shm/tovel-etw-" + uid);
  }
}

}  // namespace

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
         chmod(p.c_str(), 0777);
         return p;
       },
       true},
      {"a symbolic link to this user's folder",
       [&] {
         fs::path p = place.root() / "link";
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
    const fs::path path = c.make();
    const tovel::UniqueFd fd = etw::OpenPrivateFolder(path.string());
    EXPECT_EQ(fd.get() >= 0, c.accepted);
    if (fd.get() >= 0) {
      struct stat st {};
      ASSERT_EQ(fstat(fd.get(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

TEST(EtwFolderTest, AFolderOfAnotherUserIsNeverTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  const PrivateTraceFolder place("other");
  std::filesystem::create_directory(place.folder());
  ASSERT_EQ(chown(place.folder().c_str(), 65534, 65534), 0);
  EXPECT_LT(etw::OpenPrivateFolder(place.folder().string()).get(), 0);

  // Nothing of tracing works there: no session, no registration, no query.
  DWORD error = 0;
  EXPECT_EQ(TraceSession::Start(UniqueSessionName("other"), &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  const GUID guid = RandomGuid();
  EXPECT_EQ(RecordingProvider(guid).result(), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  EXPECT_EQ(ControlTraceW(0, u"GlobalLogger", &properties, EVENT_TRACE_CONTROL_QUERY),
            ERROR_WMI_INSTANCE_NOT_FOUND);
  // Nothing was made in it either.
  EXPECT_TRUE(std::filesystem::is_empty(place.folder()));
}

}  // namespace

// The event tracing stand-in's control blocks: damaged, foreign, linked,
// not yet made or replaced under a registered provider.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/Etw.h"
#include "platform/EtwControlBlock.h"
#include "platform/EtwFolder.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

TEST(EtwControlBlockTest, DamagedOrStaleControlBlocksReadAsNotEnabled) {
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  const TRACEHANDLE live = session->LoggerHandle();
  const std::string garbage(sizeof(RawControlBlock), '\xA5');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // A session killed between the two counter steps of a change.
      {"odd counter left by a dead writer", BlockBytes({7, etw::kControlBlockMagic, live, 0xF, 5})},
      {"enabled by a session that has gone",
       BlockBytes({8, etw::kControlBlockMagic, live ^ 1, 0xF, 5})},
      {"shorter than a block", "\x01\x02\x03"},
      {"cut just past the logger handle",
       BlockBytes({8, etw::kControlBlockMagic, live, 0xF, 5}).substr(0, 16)},
      {"empty", ""},
      {"garbage with an odd counter", garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestGuid testGuid;
    const GUID& guid = testGuid;
    WriteControlFile(guid, c.bytes.data(), c.bytes.size());
    RecordingProvider provider(guid);
    ASSERT_EQ(provider.result(), ERROR_SUCCESS);
    EXPECT_TRUE(provider.Requests().empty());
    // The block works again: an enable reaches the provider.
    ASSERT_EQ(session->EnableProvider(guid, 0x5, 3), ERROR_SUCCESS);
    ASSERT_TRUE(provider.WaitForRequests(1));
    auto request = provider.Requests().back();
    EXPECT_EQ(request.code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(request.logger, live);
    EXPECT_EQ(request.flags, 0x5u);
    EXPECT_EQ(request.level, 3);
    ASSERT_EQ(session->DisableProvider(guid), ERROR_SUCCESS);
    ASSERT_TRUE(provider.WaitForRequests(2));
  }
}

TEST(EtwControlBlockTest, ControlBlocksArePrivateToTheirUser) {
  const TestGuid testGuid;
  const GUID& guid = testGuid;
  const RawControlBlock block{0, etw::kControlBlockMagic, 0, 0, 0};
  WriteControlFile(guid, &block, sizeof(block), 0666);
  {
    RecordingProvider provider(guid);
    ASSERT_EQ(provider.result(), ERROR_SUCCESS);
  }
  struct stat st {};
  ASSERT_EQ(stat(ControlBlockPath(guid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() != 0) GTEST_SKIP() << "a block of another user needs root to make";
  ASSERT_EQ(chown(ControlBlockPath(guid).c_str(), 65534, 65534), 0);
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->EnableProvider(guid, 0xF, 5), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RecordingProvider(guid).result(), static_cast<ULONG>(ERROR_ACCESS_DENIED));

  // A session record of another user does not answer the query.
  const std::string name = UniqueSessionName("query");
  auto named = TraceSession::Start(name);
  ASSERT_TRUE(named);
  ASSERT_EQ(chown(SessionRecordPath(name).c_str(), 65534, 65534), 0);
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  const std::u16string wideName(name.begin(), name.end());
  EXPECT_EQ(ControlTraceW(0, wideName.c_str(), &properties, EVENT_TRACE_CONTROL_QUERY),
            ERROR_WMI_INSTANCE_NOT_FOUND);
  // The session cannot remove a record that is no longer its own.
  EXPECT_EQ(unlink(SessionRecordPath(name).c_str()), 0);
}

// A block of another user that this user may not even open is refused too,
// not taken for one that cannot be made yet.
TEST(EtwControlBlockTest, ABlockOfAnotherUserThatCannotBeOpenedIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to act as";
  const PrivateTraceFolder place("unopened");
  fs::permissions(place.root(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);  // the other user passes through
  ASSERT_TRUE(etw::OpenPrivateFolder(place.folder().string()));
  const GUID guid = RandomGuid();
  const RawControlBlock block{0, etw::kControlBlockMagic, 0, 0, 0};
  WriteControlFile(guid, &block, sizeof(block));  // this user's, 0600
  ASSERT_EQ(chown(place.folder().c_str(), kOtherUser, kOtherUser), 0);
  ChildProcess other(kOtherUser, [&](ChildProcess&) {
    return RecordingProvider(guid).result() == ERROR_ACCESS_DENIED ? 0 : 1;
  });
  EXPECT_EQ(other.Wait(), 0) << "the other user's registration was not refused";
}

// A control block's name made a link to another file of the user: nothing
// of tracing opens or writes through it, and a provider that met it finds
// its block once the link is removed.
TEST(EtwControlBlockTest, ABlockThatIsALinkIsNeverFollowed) {
  const PrivateTraceFolder place("link");
  const GUID guid = RandomGuid();
  const fs::path target = place.root() / "target";
  const std::string content = "a file of the same user\n";
  WriteFile(target, content);
  ASSERT_TRUE(etw::OpenUserFolder()) << "no tracing folder";
  const fs::path block = ControlBlockPath(guid);
  fs::create_symlink(target, block);

  RecordingProvider provider(guid);
  EXPECT_EQ(provider.result(), ERROR_SUCCESS);
  auto session = TraceSession::Start(UniqueSessionName("link"));  // cleans the folder up
  ASSERT_TRUE(session);
  EXPECT_EQ(session->EnableProvider(guid, 0xF, 5), ERROR_ACCESS_DENIED);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_TRUE(fs::is_symlink(block));

  fs::remove(block);
  ASSERT_EQ(session->EnableProvider(guid, 0x5, 3), ERROR_SUCCESS);
  ASSERT_TRUE(provider.WaitForRequests(1)) << "the provider never found its block";
  EXPECT_EQ(provider.Requests().front().logger, session->LoggerHandle());
}

// A provider that registers while its block cannot be made (no room left,
// something of this user in its place) is not refused: it finds its block
// once the block can be made.
TEST(EtwControlBlockTest, ABlockThatCannotBeMadeYetIsFoundOnceItCan) {
  const SmallFileSystem small;
  struct Case {
    const char* name;
    bool onSmallFileSystem;
    std::function<bool(const fs::path& block)> hinder;
    std::function<void(const fs::path& block)> allow;
  } cases[] = {
      {"a folder in its place", false,
       [](const fs::path& block) { return fs::create_directory(block); },
       [](const fs::path& block) { fs::remove(block); }},
      {"no room left", true, [&](const fs::path&) { return small.Fill(); },
       [&](const fs::path&) { small.Free(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onSmallFileSystem && !small.mounted())
      GTEST_SKIP() << "no file system can be mounted here";
    const PrivateTraceFolder place("pending",
                                   c.onSmallFileSystem ? small.path() : fs::temp_directory_path());
    auto session = TraceSession::Start(UniqueSessionName("pending"));
    ASSERT_TRUE(session);
    const GUID guid = RandomGuid();
    const fs::path block = ControlBlockPath(guid);
    ASSERT_TRUE(c.hinder(block));
    RecordingProvider provider(guid);
    ASSERT_EQ(provider.result(), ERROR_SUCCESS);
    ASSERT_EQ(session->EnableProvider(guid, 0x5, 3), ERROR_ACCESS_DENIED)
        << "the block could be made after all";
    c.allow(block);
    ASSERT_EQ(session->EnableProvider(guid, 0x5, 3), ERROR_SUCCESS);
    ASSERT_TRUE(provider.WaitForRequests(1)) << "the provider never found its block";
    const auto request = provider.Requests().front();
    EXPECT_EQ(request.code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(request.logger, session->LoggerHandle());
    EXPECT_EQ(request.flags, 0x5u);
  }
}

// A file cut short, refilled or replaced under a registered provider: the
// watcher looks at least once a second, so each damage is left in place a
// little longer than that. The process must live on, garbage must not read
// as an enable, and the next enable must still reach the provider.
TEST(EtwControlBlockTest, ProviderSurvivesItsBlockBeingCutShortRefilledOrReplaced) {
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  const RawControlBlock garbageEnable{8, 0x12345678, 0x1111222233334444ull, 0xF, 5};
  const RawControlBlock wellFormedDeadEnable{10, etw::kControlBlockMagic,
                                             session->LoggerHandle() ^ 1, 0xF, 5};
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
  } cases[] = {
      {"cut to 0 bytes", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
      {"cut inside the counter",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 3), 0); }},
      {"grown to 1 MiB",
       [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0); }},
      {"refilled with a block of another layout",
       [&](const std::string& path) {
         int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, &garbageEnable, sizeof(garbageEnable), 0),
                   static_cast<ssize_t>(sizeof(garbageEnable)));
         close(fd);
       }},
      {"replaced by another file",
       [&](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, &wellFormedDeadEnable, sizeof(wellFormedDeadEnable)),
                   static_cast<ssize_t>(sizeof(wellFormedDeadEnable)));
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestGuid testGuid;
    const GUID& guid = testGuid;
    RecordingProvider provider(guid);
    ASSERT_EQ(provider.result(), ERROR_SUCCESS);
    c.damage(ControlBlockPath(guid));
    std::this_thread::sleep_for(1300ms);
    EXPECT_TRUE(provider.Requests().empty()) << "damage read as a request";
    ASSERT_EQ(session->EnableProvider(guid, 0x5, 3), ERROR_SUCCESS);
    ASSERT_TRUE(provider.WaitForRequests(1));
    const auto request = provider.Requests().front();
    EXPECT_EQ(request.code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(request.logger, session->LoggerHandle());
    EXPECT_EQ(request.flags, 0x5u);
  }
}

}  // namespace

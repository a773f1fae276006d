// The event tracing stand-in's clean-up of what dead sessions and
// providers left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Etw.h"
#include "platform/EtwControlBlock.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "platform/UniqueFd.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

// Writes files into a private folder that look like leftovers of dead sessions and providers,
// along with copies that name the live session. It then starts a second session and checks each
// file against its kept flag.
TEST(EtwCleanUpTest, ASessionStartRemovesWhatDeadSessionsAndProvidersLeft) {
  const PrivateTraceFolder place("clean");
  auto live = TraceSession::Start(UniqueSessionName("live"));
  ASSERT_TRUE(live);
  const TRACEHANDLE liveLogger = live->LoggerHandle();
  // XOR with a constant gives a handle that differs from the live one, so no running session owns
  // it.
  const TRACEHANDLE deadLogger = liveLogger ^ 0x5A5A;
  auto sessionRecord = [](std::uint64_t logger) {
    // The record is written as the raw bytes of the struct: the session magic, then the given
    // logger. The copy holding liveLogger must survive, and the one holding deadLogger must go.
    const etw::SessionRecord record{etw::kSessionMagic, 1, logger};
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
  };
  const TestGuid usedGuid;
  RecordingProvider used(usedGuid);
  ASSERT_EQ(used.result(), ERROR_SUCCESS);
  const TestGuid enabledGuid;
  ASSERT_EQ(live->EnableProvider(enabledGuid, 0x1, 1), ERROR_SUCCESS);

  // Cases with empty bytes are files that the live session, the registered provider and the
  // enabled provider made themselves; they are not rewritten, but they must survive.
  struct Case {
    std::string file;
    std::string bytes;  // written unless empty
    bool kept;
  } cases[] = {
      {"session.dead", sessionRecord(deadLogger), false},
      {"session.short", "abc", false},
      {"session.copy-of-live", sessionRecord(liveLogger), true},
      {"provider." + FormatGuid(RandomGuid()), BlockBytes({2, etw::kControlBlockMagic, 0, 0, 0}),
       false},
      {"provider." + FormatGuid(RandomGuid()),
       BlockBytes({2, etw::kControlBlockMagic, deadLogger, 0xF, 5}), false},
      {"provider." + FormatGuid(RandomGuid()),
       BlockBytes({2, etw::kControlBlockMagic, liveLogger, 0xF, 5}), true},
      {"provider." + FormatGuid(usedGuid), "", true},
      {"provider." + FormatGuid(enabledGuid), "", true},
      {etw::SessionRecordName(live->Name()), "", true},
  };
  // These files are written after live has started, so only the clean-up at another session's
  // start can see them.
  for (const Case& c : cases)
    if (!c.bytes.empty()) WriteFile(place.folder() / c.file, c.bytes);

  auto another = TraceSession::Start(UniqueSessionName("another"));
  ASSERT_TRUE(another);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Existence is checked as soon as the second Start returns, so the clean-up must be done by
    // then.
    EXPECT_EQ(std::filesystem::exists(place.folder() / c.file), c.kept);
  }
  // What was kept still works.
  ASSERT_EQ(live->EnableProvider(usedGuid, 0x4, 2), ERROR_SUCCESS);
  ASSERT_TRUE(used.WaitForRequests(1));
  // A logger equal to liveLogger shows that the enable travelled through the block and session
  // that were kept.
  EXPECT_EQ(used.Requests().front().logger, liveLogger);
}

// A session's socket between its bind and its listen refuses connections as
// a dead session's does; the session holds the folder's lock (shared)
// meanwhile, and the clean-up at another session's start leaves the socket
// alone.
TEST(EtwCleanUpTest, ASocketBeingMadeIsNotTakenForADeadOne) {
  const PrivateTraceFolder place("making");
  ASSERT_TRUE(etw::OpenUserFolder());
  // The lock is taken on an fd of the folder itself.
  const tovel::UniqueFd folder(open(place.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  const fs::path socketFile = place.folder() / etw::SessionSocketName(RandomLoggerHandle());
  const tovel::UniqueFd made(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // This keeps strcpy within sun_path, which also needs room for the terminating zero.
  ASSERT_LT(socketFile.string().size(), sizeof(address.sun_path));
  std::strcpy(address.sun_path, socketFile.c_str());
  {
    // While this shared lock is held, the socket is bound but not listening, and another session's
    // start must leave it in place.
    const etw::FileLock making(folder.get(), LOCK_SH);
    ASSERT_TRUE(making.held());
    ASSERT_EQ(bind(made.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(TraceSession::Start(UniqueSessionName("other")));
    EXPECT_TRUE(fs::exists(socketFile)) << "a socket being made was removed";
  }
  // Never listened on, it is a dead session's once the lock is let go.
  ASSERT_TRUE(TraceSession::Start(UniqueSessionName("later")));
  EXPECT_FALSE(fs::exists(socketFile)) << "a dead session's socket was kept";
}

}  // namespace

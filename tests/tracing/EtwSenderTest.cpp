// The event tracing stand-in's sends: their failures and the connection
// to the session.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "platform/Threads.h"
#include "platform/UniqueFd.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;

TEST(EtwMessageTest, SendFailuresAreReportedAndNeverBlock) {
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  const GUID series = RandomGuid();
  std::vector<char> huge(70000, 'h');
  struct Case {
    const char* name;
    TRACEHANDLE logger;
    const void* data;
    std::size_t size;
    ULONG expected;
  } cases[] = {
      {"no logger", 0, "x", 2, ERROR_INVALID_HANDLE},
      {"no such session", session->LoggerHandle() ^ 1, "x", 2, ERROR_WMI_INSTANCE_NOT_FOUND},
      {"too big", session->LoggerHandle(), huge.data(), huge.size(), ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(TraceMessage(c.logger, 0x2B, &series, 10, c.data, c.size,
                           static_cast<const void*>(nullptr)),
              c.expected);
    EXPECT_EQ(GetLastError(), c.expected);
  }

  // Nobody reads: once the session's queue is full, sends fail at once.
  ULONG result = ERROR_SUCCESS;
  std::size_t sent = 0;
  for (; sent < 1000000 && result == ERROR_SUCCESS; ++sent) {
    const std::uint64_t value = sent;
    result = TraceMessage(session->LoggerHandle(), 0x2B, &series, 11, &value, sizeof(value),
                          static_cast<const void*>(nullptr));
  }
  EXPECT_EQ(result, ERROR_NOT_ENOUGH_MEMORY);
  auto oldest = session->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->fields.at(0), std::vector<std::uint8_t>(8, 0));
}

TEST(EtwMessageTest, MessagesGoOnlyToSessionsOfTheSameUser) {
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to make";
  const PrivateTraceFolder place("foreign");
  ASSERT_TRUE(etw::OpenPrivateFolder(place.folder().string()));
  // Another user listens on the socket of a logger handle, as after the
  // session of that handle has gone.
  std::uint64_t handle = 0;
  while (handle == 0)
    ASSERT_EQ(getrandom(&handle, sizeof(handle), 0), static_cast<ssize_t>(sizeof(handle)));
  const ForeignListener listener(place, handle, true);
  ASSERT_TRUE(listener.ready()) << "the other user's listener could not be set up";
  const GUID series = RandomGuid();
  const std::int32_t value = 1;
  EXPECT_EQ(TraceMessage(handle, 0x2B, &series, 10, &value, sizeof(value),
                         static_cast<const void*>(nullptr)),
            ERROR_WMI_INSTANCE_NOT_FOUND);
}

// A session that drops this process's connection again and again: each
// send after a drop connects anew, and no drop leaves a descriptor behind.
TEST(EtwMessageTest, AConnectionDroppedByItsSessionLeavesNoDescriptorBehind) {
  const PrivateTraceFolder place("dropped");
  ASSERT_TRUE(etw::OpenPrivateFolder(place.folder().string()));
  std::uint64_t handle = 0;
  while (handle == 0)
    ASSERT_EQ(getrandom(&handle, sizeof(handle), 0), static_cast<ssize_t>(sizeof(handle)));
  // A listener in the place of the handle's session, which takes each
  // connection and drops it.
  const tovel::UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (place.folder() / etw::SessionSocketName(handle)).string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  const GUID series = RandomGuid();
  const std::int32_t value = 1;
  auto send = [&] {
    return TraceMessage(handle, 0x2B, &series, 10, &value, sizeof(value),
                        static_cast<const void*>(nullptr));
  };
  auto drop = [&] {
    return tovel::UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
  };
  int before = -1;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("drop " + std::to_string(i));
    ASSERT_EQ(send(), ERROR_SUCCESS) << "no connection made";
    ASSERT_TRUE(drop());
    ASSERT_EQ(send(), static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND)) << "the drop not seen";
    if (i == 0) before = OpenDescriptors();
  }
  EXPECT_EQ(OpenDescriptors(), before) << "drops leave descriptors behind";
}

// Threads that send to two sessions by turns, so that nearly every send
// changes the session: each record reaches the session it was sent to (no
// send goes through a descriptor that was closed and made anew for the
// other), and the process's descriptors stay flat.
TEST(EtwMessageTest, SessionChangesLeaveNoDescriptorBehind) {
  constexpr int kThreads = 4;
  constexpr int kChangesPerThread = 2500;
  const PrivateTraceFolder place("changes");
  auto first = TraceSession::Start(UniqueSessionName("first"));
  auto second = TraceSession::Start(UniqueSessionName("second"));
  ASSERT_TRUE(first && second);
  const GUID series = RandomGuid();
  // Each record carries the logger handle it was sent to.
  auto send = [&](TRACEHANDLE logger) {
    return TraceMessage(logger, 0x2B, &series, 10, &logger, sizeof(logger),
                        static_cast<const void*>(nullptr));
  };
  std::size_t received = 0;
  std::size_t misdelivered = 0;
  // Takes up to 64 records of each session; false when none came.
  auto receive = [&](std::chrono::milliseconds timeout) {
    bool any = false;
    for (TraceSession* session : {first.get(), second.get()}) {
      for (int i = 0; i < 64; ++i) {
        auto record = session->Receive(timeout);
        if (!record) break;
        any = true;
        ++received;
        std::uint64_t target = 0;
        std::memcpy(&target, record->fields.at(0).data(), sizeof(target));
        if (target != session->LoggerHandle()) ++misdelivered;
      }
    }
    return any;
  };
  auto drain = [&](std::chrono::milliseconds timeout) {
    while (receive(timeout)) {
    }
  };
  ASSERT_EQ(send(first->LoggerHandle()), ERROR_SUCCESS);
  drain(100ms);
  const int before = OpenDescriptors();

  std::atomic<int> running = kThreads;
  std::atomic<int> sent = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChangesPerThread; ++i)
        if (send((i % 2 == 0 ? second : first)->LoggerHandle()) == ERROR_SUCCESS) ++sent;
      --running;
    });
  }
  while (running > 0) receive(1ms);
  for (std::thread& thread : threads) thread.join();
  drain(200ms);
  EXPECT_GT(sent, kThreads * kChangesPerThread / 2) << "most sends failed";
  // Busy sessions may drop connections with records unread: not all come.
  EXPECT_GT(received, 1u) << "no record came";
  EXPECT_EQ(misdelivered, 0u) << "records reached another session than their own";
  EXPECT_LE(OpenDescriptors(), before + 2) << "session changes leave descriptors behind";
}

}  // namespace

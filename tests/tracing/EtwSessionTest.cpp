// The event tracing stand-in's sessions: their names, records and sockets,
// and what they take from senders.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "platform/EtwWire.h"
#include "platform/UniqueFd.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

TEST(EtwSessionTest, NamesAreCheckedAndUnique) {
  struct Case {
    std::string name;
    DWORD expected;
  } cases[] = {
      {"", ERROR_INVALID_PARAMETER},
      {"a/b", ERROR_INVALID_PARAMETER},
      {"../x", ERROR_INVALID_PARAMETER},
      {std::string(65, 'n'), ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD error = 0;
    EXPECT_FALSE(TraceSession::Start(c.name, &error));
    EXPECT_EQ(error, c.expected);
  }
  const std::string name = UniqueSessionName("etw");
  auto first = TraceSession::Start(name);
  ASSERT_TRUE(first);
  DWORD error = 0;
  EXPECT_FALSE(TraceSession::Start(name, &error));
  EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
  first.reset();
  EXPECT_TRUE(TraceSession::Start(name));
}

// A process that holds a session record's lock, as a stopped or hung one
// would (it lets go by itself after a while at the latest), holds up
// neither the start of a session of that name, which fails, nor the end of
// one.
TEST(EtwSessionTest, AHeldRecordStallsNoSessionStartOrEnd) {
  const PrivateTraceFolder place("held");
  ASSERT_TRUE(etw::OpenUserFolder());
  const std::string name = UniqueSessionName("held");
  LockHolder holder(SessionRecordPath(name), 10s);

  ASSERT_TRUE(holder.Hold());
  DWORD error = 0;
  EXPECT_FALSE(TraceSession::Start(name, &error));
  EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(holder.StillHolding()) << "the start waited for the lock's holder";
  holder.Release();

  auto session = TraceSession::Start(name);
  ASSERT_TRUE(session);
  ASSERT_TRUE(holder.Hold());
  session.reset();
  EXPECT_TRUE(holder.StillHolding()) << "the end waited for the lock's holder";
}

// A session that finds no room for its record leaves no record behind.
TEST(EtwSessionTest, ASessionWithNoRoomForItsRecordLeavesNoneBehind) {
  const SmallFileSystem small;
  if (!small.mounted()) GTEST_SKIP() << "no file system can be mounted here";
  const PrivateTraceFolder place("full", small.path());
  ASSERT_TRUE(etw::OpenUserFolder());
  ASSERT_TRUE(small.Fill());
  const std::string name = UniqueSessionName("full");
  DWORD error = 0;
  EXPECT_FALSE(TraceSession::Start(name, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(fs::exists(SessionRecordPath(name))) << "a record was left behind";
  small.Free();
  EXPECT_TRUE(TraceSession::Start(name)) << "no session once there is room";
}

// Connections beyond the most a session keeps: exactly that many are kept,
// the oldest of those that never sent a record being dropped first.
TEST(EtwSessionTest, ASessionKeepsAtMostItsMostConnections) {
  constexpr std::size_t kExtra = 40;
  const PrivateSession capped("capped");
  ASSERT_TRUE(capped.session);
  std::vector<tovel::UniqueFd> connections;
  for (std::size_t i = 0; i < TraceSession::kMaxPeers + kExtra; ++i) {
    connections.emplace_back(ConnectSocketFile(capped.socket.string()));
    ASSERT_GE(connections.back().get(), 0) << "connection " << i;
    if (i % 64 == 0) capped.session->Receive(0ms);
  }
  for (int i = 0; i < 5; ++i) capped.session->Receive(20ms);  // takes those still waiting
  std::vector<std::size_t> dropped;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    pollfd hungUp{connections[i].get(), POLLIN | POLLRDHUP, 0};
    if (poll(&hungUp, 1, 0) == 1 && (hungUp.revents & (POLLHUP | POLLRDHUP)) != 0)
      dropped.push_back(i);
  }
  EXPECT_EQ(connections.size() - dropped.size(), TraceSession::kMaxPeers) << "connections kept";
  std::vector<std::size_t> oldest(kExtra);
  std::iota(oldest.begin(), oldest.end(), 0);
  EXPECT_EQ(dropped, oldest);
}

// A session killed without ending leaves its record and socket. The other
// user can neither reach the folder to take the socket's name nor have a
// socket of its own, put there by someone who can, taken for the session.
TEST(EtwSessionTest, ADeadSessionsPlaceIsNotTakenByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to act as";
  const PrivateTraceFolder place("dead");
  const std::string name = UniqueSessionName("dead");
  {
    ChildProcess owner(geteuid(), [&](ChildProcess& self) {
      auto session = TraceSession::Start(name);
      self.Send(session ? 1 : 0);
      self.Receive(std::chrono::seconds(120));
      return 0;
    });
    ASSERT_EQ(owner.Receive(), 1);
  }  // killed
  etw::SessionRecord record{};
  {
    std::ifstream in(SessionRecordPath(name), std::ios::binary);
    in.read(reinterpret_cast<char*>(&record), sizeof(record));
    ASSERT_TRUE(in && record.magic == etw::kSessionMagic) << "no record left behind";
  }
  const fs::path left = place.folder() / etw::SessionSocketName(record.loggerHandle);
  ASSERT_TRUE(fs::is_socket(left)) << "no socket left behind";
  EXPECT_FALSE(etw::SessionAlive(record.loggerHandle));

  const std::string inFolder = (place.folder() / "taken").string();
  const std::string dead = left.string();
  ChildProcess other(kOtherUser, [&](ChildProcess&) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", inFolder.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
        errno != EACCES)
      return 1;
    if (ConnectSocketFile(dead) >= 0 || errno != EACCES) return 2;
    return 0;
  });
  EXPECT_EQ(other.Wait(), 0) << "the other user reached into the folder";

  for (bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "handed over to this user" : "as the other user made it");
    const ForeignListener listener(place, record.loggerHandle, handedOver);
    ASSERT_TRUE(listener.ready()) << "the other user's listener could not be set up";
    EXPECT_FALSE(etw::SessionAlive(record.loggerHandle));
    // The name is free for a new session of this user.
    DWORD error = 0;
    auto again = TraceSession::Start(name, &error);
    ASSERT_TRUE(again) << "error " << error;
    EXPECT_NE(again->LoggerHandle(), record.loggerHandle);
  }
}

TEST(EtwSessionTest, RecordsOfAnotherUserAreNeverDelivered) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to act as";
  const PrivateSession forged("forged");
  const auto& session = forged.session;
  ASSERT_TRUE(session);
  const std::string direct = forged.socket.string();
  const std::string given = OpenPathTo(forged.place, forged.socket).string();
  const std::vector<std::uint8_t> record = WireRecord("(FORGED BY ANOTHER USER)", RandomGuid());
  ASSERT_TRUE(DecodeTraceRecord(record.data(), record.size())) << "the forged record is no record";

  ChildProcess other(kOtherUser, [&](ChildProcess& self) {
    if (ConnectSocketFile(direct) >= 0 || errno != EACCES) return 1;  // the folder keeps it out
    const int fd = ConnectSocketFile(given);
    if (fd < 0 ||
        send(fd, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size()))
      return 2;
    self.Send(1);
    // The session closes the connection with the record unread, which
    // resets it.
    pollfd closed{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&closed, 1, 30000) != 1 || recv(fd, &byte, 1, 0) != -1 || errno != ECONNRESET)
      return 3;
    return 0;
  });
  ASSERT_EQ(other.Receive(), 1);

  const GUID series = RandomGuid();
  ASSERT_EQ(TraceMessage(session->LoggerHandle(), 0x2B, &series, 10, "own", std::size_t{4},
                         static_cast<const void*>(nullptr)),
            ERROR_SUCCESS);
  const auto own = [&](const TraceRecord& r) { return r.series == series; };
  std::vector<TraceRecord> records = ReceiveUntil(*session, getpid(), own);
  ASSERT_TRUE(!records.empty() && own(records.back())) << "this process's record never came";
  for (TraceRecord& more : Drain(*session, getpid(), 300ms)) records.push_back(more);
  for (const TraceRecord& record : records)
    EXPECT_TRUE(own(record)) << "delivered: " << NarrowField(record.fields.at(0));
  EXPECT_EQ(other.Wait(), 0) << "the other user's connection was not dropped unread";
}

// A sender at full speed never waits for its session: each record it sent
// or dropped either comes, or is counted as lost at the next one that comes.
TEST(EtwSessionTest, EveryRecordOfAFastSenderComesOrIsCountedAsLost) {
  constexpr int kBurst = 30000;
  struct Case {
    const char* name;
    int threads;
    bool readWhileSending;
    bool oneTooBig;  // a record too big to send, in the middle of the burst
  } cases[] = {
      {"read while it sends", 1, true, false},
      {"read only after the burst", 1, false, false},
      {"two threads at once", 2, true, false},
      {"a record too big to send", 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateSession place("burst");
    const auto& session = place.session;
    ASSERT_TRUE(session);
    const GUID series = RandomGuid();
    const GUID lastSeries = RandomGuid();
    const std::string line = "a step line of the burst";
    const std::string tooBig(70000, 'b');
    std::atomic<std::uint64_t> tried{0};
    std::atomic<int> burstsSent{0};
    auto send = [&](const GUID& s, const std::string& text) {
      ++tried;
      return TraceMessage(session->LoggerHandle(), 0x2B, &s, 10, text.c_str(), text.size() + 1,
                          static_cast<const void*>(nullptr));
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < c.threads; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kBurst; ++i)
          send(series, c.oneTooBig && i == kBurst / 2 ? tooBig : line);
        ++burstsSent;
        for (auto until = std::chrono::steady_clock::now() + 30s;
             send(lastSeries, line) != ERROR_SUCCESS && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(1ms);
      });
    }
    if (!c.readWhileSending) {
      EXPECT_TRUE(WaitFor([&] { return burstsSent == c.threads; }, 60s));
    }
    std::uint64_t arrived = 0;
    std::uint64_t lost = 0;
    for (int last = 0; last < c.threads;) {
      const auto record = session->Receive(10s);
      if (!record) {
        ADD_FAILURE() << "the last record never came";
        break;
      }
      ++arrived;
      lost += record->lostBefore;
      if (record->series == lastSeries) ++last;
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_FALSE(session->Receive(100ms)) << "a record came after the last ones";
    EXPECT_EQ(arrived + lost, tried.load()) << arrived << " came, " << lost << " counted as lost";
    if (!c.readWhileSending) {
      EXPECT_GT(lost, 0u) << "the burst fit the queue: nothing tested";
    }
    if (c.oneTooBig) {
      EXPECT_GE(lost, 1u) << "the record too big to send was not counted";
    }
  }
}

// Senders of this user that send nothing but bytes that are no record,
// without pause, keep no wait for a record past its time: the wait ends
// while they still send (they stop by themselves after 20 seconds).
TEST(EtwSessionTest, AWaitEndsInTimeWhileSendersSendOnlyGarbage) {
  const PrivateSession garbage("garbage");
  const auto& session = garbage.session;
  ASSERT_TRUE(session);
  const std::string socket = garbage.socket.string();
  ChildProcess senders(geteuid(), [&](ChildProcess& self) {
    std::vector<int> connections;
    for (int i = 0; i < 4; ++i) connections.push_back(ConnectSocketFile(socket));
    if (connections.back() < 0) return 1;
    self.Send(1);
    const char garbage[64] = "not a record";
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && !self.Receive(0ms);) {
      for (int fd : connections)
        while (send(fd, garbage, sizeof(garbage), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    self.Send('d');  // stopped by themselves
    return 0;
  });
  ASSERT_EQ(senders.Receive(), 1);
  EXPECT_FALSE(session->Receive(300ms));
  EXPECT_EQ(senders.Receive(0ms), std::nullopt) << "the wait lasted until the senders stopped";
  senders.Send('s');
  EXPECT_EQ(senders.Wait(), 0);
}

// One look at the connections reads a bounded number of datagrams from
// each, records or not, so that senders that keep a connection from ever
// running dry cannot hold a wait past its time.
TEST(EtwSessionTest, OneLookReadsABoundedNumberOfDatagramsOfAConnection) {
  const PrivateSession full("full");
  const auto& session = full.session;
  ASSERT_TRUE(session);
  const std::string socket = full.socket.string();
  ChildProcess sender(geteuid(), [&](ChildProcess& self) {
    const int fd = ConnectSocketFile(socket);
    if (fd < 0) return 1;
    self.Send(1);
    if (self.Receive() != 'f') return 1;
    int room = 4 << 20;  // the kernel caps it
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    const char garbage[64] = "not a record";
    int queued = 0;
    while (send(fd, garbage, sizeof(garbage), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++queued;
    self.Send(queued > 1000 ? 1 : 2);  // more than one look may read
    if (self.Receive() != 'c') return 1;
    int unread = 0;
    if (ioctl(fd, SIOCOUTQ, &unread) != 0) return 1;
    self.Send(unread > 0 ? 'y' : 'n');
    return 0;
  });
  ASSERT_EQ(sender.Receive(), 1);
  EXPECT_FALSE(session->Receive(0ms));  // takes the connection
  ASSERT_TRUE(sender.Send('f'));
  ASSERT_EQ(sender.Receive(), 1) << "the connection holds too few datagrams to tell";
  EXPECT_FALSE(session->Receive(0ms));  // one look
  ASSERT_TRUE(sender.Send('c'));
  EXPECT_EQ(sender.Receive(), 'y') << "one look read every datagram of the connection";
  EXPECT_EQ(sender.Wait(), 0);
}

// A connection that ended leaves the ready list even while a forked child
// still holds a copy of the session's descriptors: the session does not
// spin on it.
TEST(EtwSessionTest, AConnectionThatEndedLeavesTheReadyList) {
  const PrivateSession ended("ended");
  const auto& session = ended.session;
  ASSERT_TRUE(session);
  tovel::UniqueFd sender(ConnectSocketFile(ended.socket.string()));
  ASSERT_TRUE(sender);
  EXPECT_FALSE(session->Receive(0ms));  // takes the connection
  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t copy = fork();
  if (copy == 0) {  // holds the copies of the session's side until released
    char byte;
    close(sender.get());
    close(release[1]);
    while (read(release[0], &byte, 1) < 0) {
    }
    _exit(0);
  }
  close(release[0]);
  ASSERT_GT(copy, 0);
  KilledAtEnd holding(copy);
  sender.reset();  // the connection ends
  const auto before = ThreadCpuTime();
  EXPECT_FALSE(session->Receive(1s));
  EXPECT_LT(ThreadCpuTime() - before, 500ms) << "the session spins on a connection that ended";
  close(release[1]);
  int status = -1;
  EXPECT_EQ(waitpid(copy, &status, 0), copy);
  holding.Reaped();
  EXPECT_EQ(status, 0);
}

// Connections that each hold more records than the session reads at one
// look are read in turn: one that never runs dry keeps no other waiting.
TEST(EtwSessionTest, ConnectionsWithRecordsWaitingAreReadInTurn) {
  const PrivateSession turns("turns");
  const auto& session = turns.session;
  ASSERT_TRUE(session);
  const GUID series[] = {RandomGuid(), RandomGuid()};
  std::vector<tovel::UniqueFd> connections;
  for (int i = 0; i < 2; ++i) {
    connections.emplace_back(ConnectSocketFile(turns.socket.string()));
    ASSERT_TRUE(connections.back());
    int room = 4 << 20;  // the kernel caps it
    setsockopt(connections.back().get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
  }
  EXPECT_FALSE(session->Receive(0ms));  // takes the connections
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t> record = WireRecord("waiting", series[i]);
    int queued = 0;
    while (send(connections[i].get(), record.data(), record.size(), MSG_DONTWAIT) > 0) ++queued;
    ASSERT_GT(queued, 1000) << "too few records wait to tell";
  }
  int heard[2] = {0, 0};
  for (int n = 0; n < 512; ++n) {
    const auto record = session->Receive(10s);
    ASSERT_TRUE(record);
    ++heard[record->series == series[1] ? 1 : 0];
  }
  EXPECT_GT(heard[0], 0) << "the first connection was never read";
  EXPECT_GT(heard[1], 0) << "the second connection was never read";
}

// With no descriptor free, waiting connections cannot be taken: the session
// rests between looks rather than spinning on them, and takes them once it
// can.
TEST(EtwSessionTest, ASessionWithNoDescriptorLeftRestsInsteadOfSpinning) {
  const PrivateSession rest("rest");
  const auto& session = rest.session;
  ASSERT_TRUE(session);
  const std::string socket = rest.socket.string();
  const auto held = HoldConnections(geteuid(), socket, 20);
  ChildProcess& child = *held;
  {
    const DescriptorLimit none(0);
    ASSERT_TRUE(child.Send('g'));
    ASSERT_EQ(child.Receive(), 1);
    const auto before = ThreadCpuTime();
    EXPECT_FALSE(session->Receive(2s));
    EXPECT_LT(ThreadCpuTime() - before, 500ms) << "the session spins while no descriptor is free";
  }
  const GUID series = RandomGuid();
  ASSERT_EQ(TraceMessage(session->LoggerHandle(), 0x2B, &series, 10, "own", std::size_t{4},
                         static_cast<const void*>(nullptr)),
            ERROR_SUCCESS);
  const auto own = [&](const TraceRecord& r) { return r.series == series; };
  const std::vector<TraceRecord> records = ReceiveUntil(*session, getpid(), own);
  EXPECT_TRUE(!records.empty() && own(records.back())) << "no connection taken afterwards";
  child.Send(0);
  EXPECT_EQ(child.Wait(), 0);
}

// Out of descriptors, with connections that have never sent a record, the
// session drops the oldest of them to take a new one that waits, never one
// whose record waits to be read, and none when no connection waits: a
// sender is heard whether it came after them or before them.
TEST(EtwSessionTest, ASessionOutOfDescriptorsMakesRoomForASender) {
  struct Case {
    const char* name;
    bool senderFirst;
    int spare;
  } cases[] = {
      {"sender after them", false, 2},
      {"sender first, its record not read yet", true, 2},
      {"sender after them, room for one", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool senderFirst = c.senderFirst;
    const PrivateSession room("room");
    const auto& session = room.session;
    ASSERT_TRUE(session);
    const std::string socket = room.socket.string();
    const GUID series = RandomGuid();
    const std::vector<std::uint8_t> record = WireRecord("sender", series);
    const auto held = HoldConnections(geteuid(), socket, 50);
    ChildProcess& idle = *held;
    ChildProcess sender(geteuid(), [&](ChildProcess& self) {
      if (self.Receive() != 'g') return 1;
      const int fd = ConnectSocketFile(socket);
      if (fd < 0 || send(fd, record.data(), record.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(record.size()))
        return 2;
      self.Send(1);
      self.Receive(std::chrono::seconds(120));
      return 0;
    });
    {
      const DescriptorLimit few(c.spare);
      if (senderFirst) {
        ASSERT_TRUE(sender.Send('g'));
        ASSERT_EQ(sender.Receive(), 1);
      }
      // The idle connections wait to be taken (or are taken while they come).
      ASSERT_TRUE(idle.Send('g'));
      std::optional<char> done;
      for (auto until = std::chrono::steady_clock::now() + 30s;
           !done && std::chrono::steady_clock::now() < until;) {
        if (!senderFirst) session->Receive(20ms);
        done = idle.Receive(senderFirst ? 100ms : 0ms);
      }
      ASSERT_EQ(done, 1);
      if (!senderFirst) {
        ASSERT_TRUE(sender.Send('g'));
        ASSERT_EQ(sender.Receive(), 1);
      }
      bool heard = false;
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !heard && std::chrono::steady_clock::now() < until;) {
        const auto received = session->Receive(100ms);
        heard = received && received->series == series;
      }
      EXPECT_TRUE(heard) << "the sender is not heard while descriptors run out";
    }
    for (ChildProcess* child : {&idle, &sender}) {
      child->Send(0);
      EXPECT_EQ(child->Wait(), 0);
    }
  }
}

}  // namespace

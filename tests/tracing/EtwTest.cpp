// The event tracing stand-in on its own: registration and control requests,
// sessions, the message wire form and the session query.
// Providers here use GUIDs of their own, so they meet no other test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Etw.h"
#include "platform/EtwControlBlock.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "platform/EtwWire.h"
#include "platform/Threads.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;
namespace fs = std::filesystem;

// Fills all of a GUID's bytes from getrandom and repeats the whole call on any short or failed
// read. Each test thus gets a control GUID that no other test or earlier run shares.
GUID RandomGuid() {
  GUID guid{};
  while (getrandom(&guid, sizeof(guid), 0) != static_cast<ssize_t>(sizeof(guid))) {
  }
  return guid;
}

// A control GUID of this test's own; its enable state goes at the end.
class TestGuid {
 public:
  // The GUID is drawn once at construction, and the object keeps the same value for its whole
  // life.
  TestGuid() : guid_(RandomGuid()) {}
  // Removes this GUID's control block when the object goes out of scope, so an enable made during
  // the test does not stay behind for later runs.
  ~TestGuid() { RemoveProviderControlBlock(guid_); }
  // The implicit conversion lets a TestGuid be passed wherever a const GUID& is taken. The tests
  // bind it once to a named reference.
  operator const GUID&() const { return guid_; }

 private:
  GUID guid_{};
};

// A provider that records every control request it hears.
class RecordingProvider {
 public:
  // One callback as the provider heard it. flags and level are filled only for WMI_ENABLE_EVENTS
  // and stay 0 for any other code, which is why the disable expectations use 0 and 0.
  struct Request {
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    ULONG flags;
    UCHAR level;
  };

  // Registers at once with this object as the callback context. The result is kept instead of
  // asserted, so tests can check refusals such as ERROR_ACCESS_DENIED. The registration entry
  // points at the member guid_, not at the caller's GUID.
  explicit RecordingProvider(const GUID& guid) : guid_(guid) {
    TRACE_GUID_REGISTRATION registration{&guid_, nullptr};
    result_ =
        RegisterTraceGuidsW(&Callback, this, &guid_, 1, &registration, nullptr, nullptr, &handle_);
  }
  // A failed registration leaves handle_ at 0, so only a registration that produced a handle is
  // undone.
  ~RecordingProvider() {
    if (handle_ != 0) UnregisterTraceGuids(handle_);
  }
  ULONG result() const { return result_; }
  // Returns a copy taken under the lock, so callers can index it while the callback thread keeps
  // appending.
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until count requests have come.
  bool WaitForRequests(std::size_t count) {
    // count is the total number of requests since registration, not the number of new ones.
    // Returns false once 10 seconds pass without reaching it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return requests_.size() >= count; });
  }

 private:
  // Static so that it fits the C callback type; the context carries the RecordingProvider. The
  // logger handle is read from the buffer for every code, but flags and level are queried only on
  // an enable. It always answers ERROR_SUCCESS.
  static ULONG Callback(WMIDPREQUESTCODE code, void* context, ULONG*, void* buffer) {
    auto* self = static_cast<RecordingProvider*>(context);
    Request request{code, GetTraceLoggerHandle(buffer), 0, 0};
    if (code == WMI_ENABLE_EVENTS) {
      request.flags = GetTraceEnableFlags(request.logger);
      request.level = GetTraceEnableLevel(request.logger);
    }
    // The request is appended and the waiters are woken under the same lock, so WaitForRequests
    // cannot miss a request between its check and its wait.
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back(request);
    self->changed_.notify_all();
    return ERROR_SUCCESS;
  }

  // The registration entry built in the constructor holds this member's address, so the member
  // must live as long as the registration does.
  GUID guid_;
  // A value of 0 means that no registration is held and there is nothing to unregister.
  TRACEHANDLE handle_ = 0;
  ULONG result_ = 0;
  // Guards requests_ against the callback thread and the test thread.
  std::mutex mutex_;
  // Notified once for each request appended.
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

// Each step below must cause exactly one callback, in table order. Ending the session must reach
// the provider as a disable that carries the same logger handle.
TEST(EtwProviderTest, CallbackHearsEnableChangeAndDisable) {
  const TestGuid testGuid;
  const GUID& guid = testGuid;
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  RecordingProvider provider(guid);
  ASSERT_EQ(provider.result(), ERROR_SUCCESS);
  EXPECT_TRUE(provider.Requests().empty());

  // Read before the steps run, because the last step resets the session, and the expected value
  // must still be known after that.
  const TRACEHANDLE logger = session->LoggerHandle();
  struct Step {
    const char* name;
    std::function<void()> act;
    RecordingProvider::Request expected;
  } steps[] = {
      {"enable",
       [&] { session->EnableProvider(guid, 0x3, 2); },
       {WMI_ENABLE_EVENTS, logger, 0x3, 2}},
      {"change",
       [&] { session->EnableProvider(guid, 0xF, 5); },
       {WMI_ENABLE_EVENTS, logger, 0xF, 5}},
      {"disable", [&] { session->DisableProvider(guid); }, {WMI_DISABLE_EVENTS, logger, 0, 0}},
      {"enable again",
       [&] { session->EnableProvider(guid, 0x8, 1); },
       {WMI_ENABLE_EVENTS, logger, 0x8, 1}},
      {"session ends", [&] { session.reset(); }, {WMI_DISABLE_EVENTS, logger, 0, 0}},
  };
  // Running total of requests. Step i waits until i requests in all have come and then checks the
  // i-th. For example, "disable" waits for 3 and reads index 2.
  std::size_t count = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    ASSERT_TRUE(provider.WaitForRequests(++count));
    auto request = provider.Requests()[count - 1];
    EXPECT_EQ(request.code, step.expected.code);
    EXPECT_EQ(request.logger, step.expected.logger);
    EXPECT_EQ(request.flags, step.expected.flags);
    EXPECT_EQ(request.level, step.expected.level);
  }
}

// An enable made before the provider exists must be delivered during RegisterTraceGuidsW itself,
// with the flags 0x6 and level 4 that the session set.
TEST(EtwProviderTest, RegistrationCallsBackForAnExistingEnable) {
  const TestGuid testGuid;
  const GUID& guid = testGuid;
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  ASSERT_EQ(session->EnableProvider(guid, 0x6, 4), ERROR_SUCCESS);
  RecordingProvider provider(guid);
  auto requests = provider.Requests();  // no waiting: it ran during registration
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, WMI_ENABLE_EVENTS);
  EXPECT_EQ(requests[0].logger, session->LoggerHandle());
  EXPECT_EQ(requests[0].flags, 0x6u);
  EXPECT_EQ(requests[0].level, 4);
}

// Enabling from the second session replaces the first session's enable. Ending the first session
// must then leave the second's handle and flags 0x2 in place, as a later registration shows.
TEST(EtwProviderTest, DisableByAnotherSessionLeavesTheEnableInPlace) {
  const TestGuid testGuid;
  const GUID& guid = testGuid;
  auto first = TraceSession::Start(UniqueSessionName("etw"));
  auto second = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->EnableProvider(guid, 0x1, 1), ERROR_SUCCESS);
  ASSERT_EQ(second->EnableProvider(guid, 0x2, 2), ERROR_SUCCESS);  // takes it over
  first.reset();  // must not disable the second session's enable
  RecordingProvider provider(guid);
  auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].logger, second->LoggerHandle());
  EXPECT_EQ(requests[0].flags, 0x2u);
}

// Each case breaks exactly one argument of an otherwise valid registration, and each must be
// refused with ERROR_INVALID_PARAMETER without a handle being returned.
TEST(EtwProviderTest, RegistrationRefusesBadArguments) {
  const GUID guid = RandomGuid();
  TRACE_GUID_REGISTRATION registration{&guid, nullptr};
  TRACEHANDLE handle = 0;
  // A lambda without captures converts to the plain function pointer that WMIDPREQUEST needs.
  auto callback = [](WMIDPREQUESTCODE, void*, ULONG*, void*) -> ULONG { return 0; };
  struct Case {
    const char* name;
    WMIDPREQUEST callback;
    const GUID* controlGuid;
    ULONG count;
    TRACE_GUID_REGISTRATION* registration;
    const char16_t* mof;
    TRACEHANDLE* handle;
  } cases[] = {
      {"no callback", nullptr, &guid, 1, &registration, nullptr, &handle},
      {"no guid", callback, nullptr, 1, &registration, nullptr, &handle},
      {"two registrations", callback, &guid, 2, &registration, nullptr, &handle},
      {"no registration", callback, &guid, 1, nullptr, nullptr, &handle},
      {"a resource path", callback, &guid, 1, &registration, u"x.mof", &handle},
      {"no handle out", callback, &guid, 1, &registration, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RegisterTraceGuidsW(c.callback, nullptr, c.controlGuid, c.count, c.registration,
                                  c.mof, nullptr, c.handle),
              ERROR_INVALID_PARAMETER);
  }
  // A handle that no registration returned is refused as invalid rather than ignored.
  EXPECT_EQ(UnregisterTraceGuids(0x1234), ERROR_INVALID_HANDLE);
}

// Names that are empty, contain a slash or climb with "..", or are 65 characters long, are
// refused. A name in use is refused with ERROR_ALREADY_EXISTS until its session ends, after which
// it can be used again.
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
    // Start reports failure as a null result and writes the reason through the optional error
    // pointer.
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

// Sends one message with flags 0x2B and two values, and one with flags 0. They must arrive in the
// order sent. Only the first carries series, sequence, time, process and thread; in the second
// those read as zero.
TEST(EtwMessageTest, MessagesCarryTheirFieldsAndValues) {
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  const GUID series = RandomGuid();
  const std::int32_t number = 0x11223344;
  // Wall-clock nanoseconds since the epoch, taken before the send, so the record's timestamp may
  // be equal to it but never earlier.
  const std::uint64_t before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The values follow as pairs of pointer and byte count, ended by a null pointer. "ab" with 3
  // bytes includes its terminator, and the int32 takes 4 bytes, which gives two fields.
  ASSERT_EQ(TraceMessage(session->LoggerHandle(), 0x2B, &series, 77, "ab", std::size_t{3}, &number,
                         sizeof(number), static_cast<const void*>(nullptr)),
            ERROR_SUCCESS);
  ASSERT_EQ(
      TraceMessage(session->LoggerHandle(), 0, &series, 78, static_cast<const void*>(nullptr)),
      ERROR_SUCCESS);

  auto first = session->Receive(std::chrono::seconds(5));
  auto second = session->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->messageFlags, 0x2Bu);
  EXPECT_TRUE(first->series == series);
  EXPECT_EQ(first->number, 77);
  EXPECT_EQ(first->processId, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(first->threadId, static_cast<std::uint32_t>(gettid()));
  EXPECT_GT(first->sequence, 0u);
  EXPECT_GE(first->timestampNs, before);
  ASSERT_EQ(first->fields.size(), 2u);
  EXPECT_EQ(first->fields[0], NarrowBytes("ab"));
  EXPECT_EQ(Int32Field(first->fields[1]), number);

  // Without message flags only the number and the values travel.
  EXPECT_EQ(second->number, 78);
  EXPECT_TRUE(second->fields.empty());
  EXPECT_EQ(second->sequence, 0u);
  EXPECT_EQ(second->timestampNs, 0u);
  EXPECT_EQ(second->processId, 0u);
  EXPECT_TRUE(second->series == GUID{});
}

// Each failing send must return its error and also leave it as the last error. Then, with no one
// reading, sends must start failing instead of blocking.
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
    // Cleared first, so an error left over from an earlier case cannot make the check pass.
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
  // The first message sent carried counter 0. Reading it back as eight zero bytes shows that the
  // queue kept its oldest entries and refused the newer ones.
  auto oldest = session->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->fields.at(0), std::vector<std::uint8_t>(8, 0));
}

// Queries a session by name with EVENT_TRACE_PROPERTIES records of several sizes. The tests take
// 120 bytes as the fixed part. The handle comes back whenever the session is found, even when the
// name does not fit. A record under 120 bytes, an unknown name or another control code gets no
// handle.
TEST(EtwQueryTest, ControlTraceQueriesSessionsByName) {
  const std::string name = UniqueSessionName("query");
  auto session = TraceSession::Start(name);
  ASSERT_TRUE(session);
  const std::u16string wideName(name.begin(), name.end());
  struct Case {
    const char* name;
    std::u16string sessionName;
    ULONG bufferSize;
    ULONG nameOffset;
    ULONG controlCode;
    ULONG expected;
    bool handleFilled;
  } cases[] = {
      {"fixed part only", wideName, 120, 0, EVENT_TRACE_CONTROL_QUERY, ERROR_MORE_DATA, true},
      {"room for the name", wideName, 120 + 200, 120, EVENT_TRACE_CONTROL_QUERY, ERROR_SUCCESS,
       true},
      {"name does not fit", wideName, 124, 120, EVENT_TRACE_CONTROL_QUERY, ERROR_MORE_DATA, true},
      {"record too small", wideName, 119, 0, EVENT_TRACE_CONTROL_QUERY, ERROR_BAD_LENGTH, false},
      {"unknown session", u"no-such-session-" + wideName, 120, 0, EVENT_TRACE_CONTROL_QUERY,
       ERROR_WMI_INSTANCE_NOT_FOUND, false},
      {"other control code", wideName, 120, 0, 1, ERROR_NOT_SUPPORTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh zeroed buffer for each case, so HistoricalContext starts at 0. Its 512 bytes exceed
    // the largest BufferSize, 320.
    std::vector<std::uint64_t> storage(64, 0);  // 512 bytes, 8-aligned
    auto* properties = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage.data());
    properties->Wnode.BufferSize = c.bufferSize;
    properties->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    properties->LoggerNameOffset = c.nameOffset;
    EXPECT_EQ(ControlTraceW(0, c.sessionName.c_str(), properties, c.controlCode), c.expected);
    // Even for ERROR_MORE_DATA, the session's handle must be in HistoricalContext; for the other
    // failures it must stay 0.
    EXPECT_EQ(properties->Wnode.HistoricalContext, c.handleFilled ? session->LoggerHandle() : 0u);
    if (c.expected == ERROR_SUCCESS) {
      // On success the session's name is copied LoggerNameOffset bytes past the start of the
      // record, here 120, inside the 200 bytes that follow.
      auto* copied = reinterpret_cast<const char16_t*>(
          reinterpret_cast<const std::uint8_t*>(properties) + c.nameOffset);
      EXPECT_TRUE(std::u16string(copied) == c.sessionName);
    }
  }
  // A null record is refused. After the session ends, the same name is no longer found.
  EXPECT_EQ(ControlTraceW(0, wideName.c_str(), nullptr, EVENT_TRACE_CONTROL_QUERY),
            ERROR_INVALID_PARAMETER);
  session.reset();
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  EXPECT_EQ(ControlTraceW(0, wideName.c_str(), &properties, EVENT_TRACE_CONTROL_QUERY),
            ERROR_WMI_INSTANCE_NOT_FOUND);
}

// Formatting gives lowercase text with no braces. Parsing also takes braces and uppercase, and
// refuses a text one digit short, a wrong separator or a character that is not hex. Every accepted
// text must give back the same GUID.
TEST(EtwGuidTest, FormatsAndParses) {
  const GUID control = {
      0x5c8f2a58, 0x369a, 0x44f0, {0x92, 0x35, 0xc0, 0x5e, 0xcb, 0x1d, 0xd7, 0x3e}};
  EXPECT_EQ(FormatGuid(control), "5c8f2a58-369a-44f0-9235-c05ecb1dd73e");
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"5c8f2a58-369a-44f0-9235-c05ecb1dd73e", true},
      {"{5C8F2A58-369A-44F0-9235-C05ECB1DD73E}", true},
      {"5c8f2a58-369a-44f0-9235-c05ecb1dd73", false},
      {"5c8f2a58x369a-44f0-9235-c05ecb1dd73e", false},
      {"5c8f2a58-369a-44f0-9235-c05ecb1dd73g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GUID parsed{};
    EXPECT_EQ(ParseGuid(c.text, &parsed), c.parses);
    if (c.parses) {
      EXPECT_TRUE(parsed == control);
    }
  }
}

// A control block's file as it lies in shared memory.
struct RawControlBlock {
  // Mirrors etw::ControlBlock field for field: 4 + 4 + 8 + 4 + 4 = 24 bytes, with no padding
  // because the handle starts at offset 8. The static_assert ties only the sizes together.
  std::uint32_t sequence;
  std::uint32_t magic;
  std::uint64_t loggerHandle;
  std::uint32_t enableFlags;
  std::uint32_t enableLevel;
};
static_assert(sizeof(RawControlBlock) == sizeof(etw::ControlBlock));

// The block's raw bytes, for writing into a file or for cutting short with substr.
std::string BlockBytes(const RawControlBlock& block) {
  return std::string(reinterpret_cast<const char*>(&block), sizeof(block));
}

// Opens the user's tracing folder first so that ControlBlockPath names a place that exists. A
// fatal assertion here returns only from this helper.
void WriteControlFile(const GUID& guid, const void* data, std::size_t size, mode_t mode = 0600) {
  ASSERT_TRUE(etw::OpenUserFolder()) << "no tracing folder";
  const std::string path = ControlBlockPath(guid);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  // Needed because the mode given with O_CREAT is masked by the umask, and O_TRUNC on an existing
  // file keeps its old mode.
  ASSERT_EQ(fchmod(fd, mode), 0);  // whatever the umask
  ASSERT_EQ(write(fd, data, size), static_cast<ssize_t>(size));
  close(fd);
}

// Each case leaves a block whose bytes must not read as an enable. Registration must succeed and
// hear nothing, and a later enable must still reach the provider.
TEST(EtwProviderTest, DamagedOrStaleControlBlocksReadAsNotEnabled) {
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
    // A new GUID in each case, so every case writes a new file, which is removed when the
    // iteration ends.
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
    // Waiting for the disable as request 2 makes sure it has been delivered before the provider is
    // destroyed at the end of the iteration.
    ASSERT_EQ(session->DisableProvider(guid), ERROR_SUCCESS);
    ASSERT_TRUE(provider.WaitForRequests(2));
  }
}

// A block written as 0666 must be 0600 once a provider has registered. As root, the test then
// hands the block and a session record to another user id: enable and registration are refused,
// and the query does not find the record.
TEST(EtwProviderTest, ControlBlocksArePrivateToTheirUser) {
  const TestGuid testGuid;
  const GUID& guid = testGuid;
  const RawControlBlock block{0, etw::kControlBlockMagic, 0, 0, 0};
  WriteControlFile(guid, &block, sizeof(block), 0666);
  {
    // Scoped so that the provider is unregistered before the file's mode is checked.
    RecordingProvider provider(guid);
    ASSERT_EQ(provider.result(), ERROR_SUCCESS);
  }
  struct stat st {};
  ASSERT_EQ(stat(ControlBlockPath(guid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Everything below needs to change files' owners, which only root can do here.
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
TEST(EtwProviderTest, ABlockOfAnotherUserThatCannotBeOpenedIsRefused) {
  // As root, writes a 0600 block of its own and then gives the folder to another user. That user's
  // registration must fail with ERROR_ACCESS_DENIED; the child exits 0 only in that case.
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to act as";
  const PrivateTraceFolder place("unopened");
  // Lets the other user pass through the root to reach the folder inside, without being able to
  // list it.
  fs::permissions(place.root(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::others_exec);  // the other user passes through
  ASSERT_TRUE(etw::OpenPrivateFolder(place.folder().string()));
  const GUID guid = RandomGuid();
  const RawControlBlock block{0, etw::kControlBlockMagic, 0, 0, 0};
  WriteControlFile(guid, &block, sizeof(block));  // this user's, 0600
  // Changed only after the block is written, so the block itself stays root's and stays 0600.
  ASSERT_EQ(chown(place.folder().c_str(), kOtherUser, kOtherUser), 0);
  ChildProcess other(kOtherUser, [&](ChildProcess&) {
    return RecordingProvider(guid).result() == ERROR_ACCESS_DENIED ? 0 : 1;
  });
  EXPECT_EQ(other.Wait(), 0) << "the other user's registration was not refused";
}

// A control block's name made a link to another file of the user: nothing
// of tracing opens or writes through it.
TEST(EtwProviderTest, ABlockThatIsALinkIsNeverFollowed) {
  // A link to a file of the same user is placed at the block's path. Registration and enable must
  // both be refused, the target's content must be unchanged, and the link must still be there
  // after a session start.
  const PrivateTraceFolder place("link");
  const GUID guid = RandomGuid();
  const fs::path target = place.root() / "target";
  const std::string content = "a file of the same user\n";
  WriteFile(target, content);
  ASSERT_TRUE(etw::OpenUserFolder()) << "no tracing folder";
  const fs::path block = ControlBlockPath(guid);
  fs::create_symlink(target, block);

  EXPECT_EQ(RecordingProvider(guid).result(), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  auto session = TraceSession::Start(UniqueSessionName("link"));  // cleans the folder up
  ASSERT_TRUE(session);
  EXPECT_EQ(session->EnableProvider(guid, 0xF, 5), ERROR_ACCESS_DENIED);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_TRUE(fs::is_symlink(block));
}

// A small file system of its own, mounted for the object's life where that
// is allowed.
class SmallFileSystem {
 public:
  // The mount succeeds only with privilege. Without it, mounted_ stays false and the directory
  // remains an ordinary directory in the temp folder.
  SmallFileSystem() : path_(fs::temp_directory_path() / UniqueSessionName("small")) {
    fs::create_directories(path_);
    mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
  }
  // MNT_DETACH lets the unmount go through even while the mount is busy. remove_all takes an
  // error_code, so a failure is ignored.
  ~SmallFileSystem() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  bool mounted() const { return mounted_; }
  // Takes up all of its room: true once a write finds none left.
  bool Fill() const {
    std::ofstream filler(path_ / "filler", std::ios::binary);
    const std::string page(4096, 'f');
    for (int i = 0; i < 1000 && filler; ++i) filler.write(page.data(), page.size()) << std::flush;
    return !filler;
  }
  // Frees the room again by deleting the single filler file.
  void Free() const { fs::remove(path_ / "filler"); }

 private:
  fs::path path_;
  bool mounted_ = false;
};

// A provider that registers while its block cannot be made (no room left,
// something of this user in its place) is not refused: it finds its block
// once the block can be made.
TEST(EtwProviderTest, ABlockThatCannotBeMadeYetIsFoundOnceItCan) {
  // In each case something stops the block from being made, first a folder at its path and then a
  // full file system. Registration must still succeed and enabling must fail. Once the hindrance
  // is lifted, an enable must reach the provider.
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
    // GTEST_SKIP ends the whole test, not only this case. The small-file-system case comes last,
    // so the folder case has already run.
    if (c.onSmallFileSystem && !small.mounted())
      GTEST_SKIP() << "no file system can be mounted here";
    // In the "no room left" case the tracing folder is placed on the 64k mount, so filling it
    // leaves no room for the block.
    const PrivateTraceFolder place("pending",
                                   c.onSmallFileSystem ? small.path() : fs::temp_directory_path());
    auto session = TraceSession::Start(UniqueSessionName("pending"));
    ASSERT_TRUE(session);
    const GUID guid = RandomGuid();
    const fs::path block = ControlBlockPath(guid);
    // hinder reports whether it took effect, so a case whose hindrance failed stops here instead
    // of passing for the wrong reason.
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

// A socket on which the other user listens, put into this user's folder in
// place of the socket of a logger handle. As that user made it, its queue of
// connections is full, so that no connection can ask who listens and only
// the file's owner tells it apart; handed over to this user (the file's
// owner changed), only the listener's own user does.
class ForeignListener {
 public:
  // A child running as kOtherUser binds and listens in a folder open to all. The parent hard-links
  // that socket to the name belonging to loggerHandle, and chowns the link when handedOver is set.
  // ready_ is true only if the child's setup, the link and the chown all succeeded.
  ForeignListener(const PrivateTraceFolder& place, std::uint64_t loggerHandle, bool handedOver)
      : placed_(place.folder() / etw::SessionSocketName(loggerHandle)) {
    const fs::path open = place.root() / "foreign";
    fs::create_directories(open);
    // The other user must be able to create its socket here.
    fs::permissions(open, fs::perms::all);
    const std::string made = (open / UniqueSessionName("listener")).string();
    child_ = std::make_unique<ChildProcess>(kOtherUser, [made, handedOver](ChildProcess& self) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", made.c_str());
      const bool ok = fd >= 0 &&
                      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                      listen(fd, handedOver ? 64 : 0) == 0 &&
                      (handedOver || ConnectSocketFile(made) >= 0);  // fills a queue of one
      self.Send(ok ? 1 : 0);
      // Keeps the listener open for up to 120 seconds or until the parent sends.
      self.Receive(std::chrono::seconds(120));
      return 0;
    });
    std::error_code ignored;
    // link fails if the name already exists, so any earlier file there is removed first.
    fs::remove(placed_, ignored);
    ready_ = child_->Receive() == 1 && link(made.c_str(), placed_.c_str()) == 0 &&
             (!handedOver || chown(placed_.c_str(), geteuid(), getegid()) == 0);
  }
  // Tells the child to finish, waits for it, and then removes the link from this user's folder.
  ~ForeignListener() {
    child_->Send(0);
    child_->Wait();
    std::error_code ignored;
    fs::remove(placed_, ignored);
  }
  bool ready() const { return ready_; }

 private:
  fs::path placed_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

// A message sent to a handle whose socket is another user's listener, here one handed over to this
// user, must be refused as if no session existed.
TEST(EtwMessageTest, MessagesGoOnlyToSessionsOfTheSameUser) {
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to make";
  const PrivateTraceFolder place("foreign");
  ASSERT_TRUE(etw::OpenPrivateFolder(place.folder().string()));
  // Another user listens on the socket of a logger handle, as after the
  // session of that handle has gone.
  std::uint64_t handle = 0;
  // 0 is the value that means no logger, so draws are repeated until the handle is non-zero.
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
  // A plain listener stands in for the handle's session. After each drop, the next send must
  // report ERROR_WMI_INSTANCE_NOT_FOUND, and twenty drops must leave the descriptor count where it
  // was after the first.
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
    // The accepted descriptor lives only in a temporary UniqueFd, so it is closed again at the end
    // of this expression.
    return tovel::UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0;
  };
  int before = -1;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("drop " + std::to_string(i));
    // A send after a drop must connect again and succeed.
    ASSERT_EQ(send(), ERROR_SUCCESS) << "no connection made";
    ASSERT_TRUE(drop());
    ASSERT_EQ(send(), static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND)) << "the drop not seen";
    // The baseline is taken after one full cycle, so descriptors that the first send opens and
    // keeps are already counted in it.
    if (i == 0) before = OpenDescriptors();
  }
  EXPECT_EQ(OpenDescriptors(), before) << "drops leave descriptors behind";
}

// A session killed without ending leaves its record and socket. The other
// user can neither reach the folder to take the socket's name nor have a
// socket of its own, put there by someone who can, taken for the session.
TEST(EtwSessionTest, ADeadSessionsPlaceIsNotTakenByAnotherUser) {
  // A session started by a child that is then killed leaves its record and socket behind. The
  // other user must not be able to bind in the folder or connect to the socket. A foreign listener
  // placed there must not make the session count as alive, and the name must stay usable.
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to act as";
  const PrivateTraceFolder place("dead");
  const std::string name = UniqueSessionName("dead");
  {
    // Same user as the test, so the leftovers are this user's own.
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
    // The bind must fail, and with EACCES. A bind that succeeds or fails for another reason gives
    // exit code 1.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ||
        errno != EACCES)
      return 1;
    // Connecting to the dead session's socket must also fail with EACCES, which gives exit code 2
    // otherwise.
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
    // Each iteration's session ends at the end of the iteration, so the name is free again for the
    // next one.
    auto again = TraceSession::Start(name, &error);
    ASSERT_TRUE(again) << "error " << error;
    // A new handle is required, so the new session does not reuse the dead one's socket name.
    EXPECT_NE(again->LoggerHandle(), record.loggerHandle);
  }
}

// A wire record as a sender sends it: one narrow text, this process's pid.
std::vector<std::uint8_t> WireRecord(const std::string& text, const GUID& series) {
  // Builds one message record: a header, then a 32-bit length that counts the terminator, then the
  // text. For "sender" that is sizeof(header) + 4 + 7 bytes. The vector starts zeroed, so the
  // terminator needs no write of its own.
  etw::WireHeader header{};
  header.series = series;
  header.magic = etw::kWireMagic;
  header.kind = static_cast<std::uint16_t>(etw::WireKind::Message);
  header.fieldCount = 1;
  header.messageFlags = 0x2B;
  header.number = 10;
  header.sequence = 1;
  header.processId = static_cast<std::uint32_t>(getpid());
  header.threadId = static_cast<std::uint32_t>(gettid());
  const std::uint32_t length = static_cast<std::uint32_t>(text.size() + 1);
  std::vector<std::uint8_t> bytes(sizeof(header) + sizeof(length) + length, 0);
  std::memcpy(bytes.data(), &header, sizeof(header));
  std::memcpy(bytes.data() + sizeof(header), &length, sizeof(length));
  std::memcpy(bytes.data() + sizeof(header) + sizeof(length), text.data(), text.size());
  return bytes;
}

TEST(EtwSessionTest, RecordsOfAnotherUserAreNeverDelivered) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root to act as";
  // The other user cannot connect through the folder itself, only through the path from
  // OpenPathTo. Its well-formed record must never be delivered, and its connection must be closed
  // with the record unread.
  const PrivateSession forged("forged");
  const auto& session = forged.session;
  ASSERT_TRUE(session);
  const std::string direct = forged.socket.string();
  const std::string given = OpenPathTo(forged.place, forged.socket).string();
  const std::vector<std::uint8_t> record = WireRecord("(FORGED BY ANOTHER USER)", RandomGuid());
  // Checks that the record decodes, so a refusal below cannot come merely from a malformed record.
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
  // Waits until the forged record has been sent before sending this process's own message.
  ASSERT_EQ(other.Receive(), 1);

  const GUID series = RandomGuid();
  ASSERT_EQ(TraceMessage(session->LoggerHandle(), 0x2B, &series, 10, "own", std::size_t{4},
                         static_cast<const void*>(nullptr)),
            ERROR_SUCCESS);
  const auto own = [&](const TraceRecord& r) { return r.series == series; };
  // Gathers records until this process's own message arrives and then drains 300 ms more, so a
  // forged record delivered late is caught as well.
  std::vector<TraceRecord> records = ReceiveUntil(*session, getpid(), own);
  ASSERT_TRUE(!records.empty() && own(records.back())) << "this process's record never came";
  for (TraceRecord& more : Drain(*session, getpid(), 300ms)) records.push_back(more);
  for (const TraceRecord& record : records)
    EXPECT_TRUE(own(record)) << "delivered: " << NarrowField(record.fields.at(0));
  EXPECT_EQ(other.Wait(), 0) << "the other user's connection was not dropped unread";
}

// Senders of this user that send nothing but bytes that are no record,
// without pause, keep no wait for a record past its time: the wait ends
// while they still send (they stop by themselves after 20 seconds).
TEST(EtwSessionTest, AWaitEndsInTimeWhileSendersSendOnlyGarbage) {
  // A child of the same user keeps four connections full of bytes that are not records. A 300 ms
  // wait for a record must end empty while the child is still sending, which the child's lack of a
  // 'd' shows.
  const PrivateSession garbage("garbage");
  const auto& session = garbage.session;
  ASSERT_TRUE(session);
  const std::string socket = garbage.socket.string();
  ChildProcess senders(geteuid(), [&](ChildProcess& self) {
    std::vector<int> connections;
    for (int i = 0; i < 4; ++i) connections.push_back(ConnectSocketFile(socket));
    // Only the last connection's result is checked before reporting ready.
    if (connections.back() < 0) return 1;
    self.Send(1);
    const char garbage[64] = "not a record";
    // Sends until each socket would block, and repeats until 20 seconds have passed or the parent
    // sends something.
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
  // A 'd' here would mean the child had stopped by itself, so the wait would have lasted past its
  // time.
  EXPECT_EQ(senders.Receive(0ms), std::nullopt) << "the wait lasted until the senders stopped";
  // Any message ends the child's loop; 's' is not otherwise read.
  senders.Send('s');
  EXPECT_EQ(senders.Wait(), 0);
}

// With no descriptor free, waiting connections cannot be taken: the session
// rests between looks rather than spinning on them, and takes them once it
// can.
TEST(EtwSessionTest, ASessionWithNoDescriptorLeftRestsInsteadOfSpinning) {
  const PrivateSession rest("rest");
  const auto& session = rest.session;
  ASSERT_TRUE(session);
  const std::string socket = rest.socket.string();
  // A child of the same user that holds connections to the session's socket; after 'g' it reports
  // 1.
  const auto held = HoldConnections(geteuid(), socket, 20);
  ChildProcess& child = *held;
  {
    // While the limit is in force the session cannot accept. A 2-second wait must use under 500 ms
    // of this thread's CPU time. The limit is lifted when the scope ends.
    const DescriptorLimit none(0);
    ASSERT_TRUE(child.Send('g'));
    ASSERT_EQ(child.Receive(), 1);
    const auto before = ThreadCpuTime();
    EXPECT_FALSE(session->Receive(2s));
    EXPECT_LT(ThreadCpuTime() - before, 500ms) << "the session spins while no descriptor is free";
  }
  const GUID series = RandomGuid();
  // After the limit is lifted, a new message must still arrive, which shows that connections are
  // taken again.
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
  // senderFirst means the sender connects and sends before the idle connections arrive; spare is
  // the number of descriptors the limit leaves free. In every case the sender's record must come
  // through while descriptors run out.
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
      // When the sender comes later, the session receives in 20 ms steps so that idle connections
      // are taken as they arrive. Up to 30 seconds are allowed for the idle child to report.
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
      // Receives in 100 ms steps for up to 10 seconds and ignores any record that is not the
      // sender's series.
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !heard && std::chrono::steady_clock::now() < until;) {
        const auto received = session->Receive(100ms);
        heard = received && received->series == series;
      }
      EXPECT_TRUE(heard) << "the sender is not heard while descriptors run out";
    }
    // Both children wait for a message, so each is released before it is awaited.
    for (ChildProcess* child : {&idle, &sender}) {
      child->Send(0);
      EXPECT_EQ(child->Wait(), 0);
    }
  }
}

// A file cut short, refilled or replaced under a registered provider: the
// watcher looks at least once a second, so each damage is left in place a
// little longer than that. The process must live on, garbage must not read
// as an enable, and the next enable must still reach the provider.
TEST(EtwProviderTest, ProviderSurvivesItsBlockBeingCutShortRefilledOrReplaced) {
  // Damages a registered provider's block in five ways. After each, the test waits longer than the
  // watcher's period, checks that nothing was heard, and then checks that an enable still arrives.
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  // An even counter and enable values, but a magic that is not kControlBlockMagic.
  const RawControlBlock garbageEnable{8, 0x12345678, 0x1111222233334444ull, 0xF, 5};
  // The right magic and an even counter, but the handle of a session that does not exist.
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
         // O_EXCL after the unlink guarantees that the path now names a new file, not the old one.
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
    // 1300 ms is longer than the watcher's one-second look, so each damage is seen at least once.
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

// A missing folder is made, and one of this user's that is open to others is accepted. Both must
// end up 0700. A symbolic link to this user's own folder and a regular file are refused.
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
         // Set after creation, because the mode given at creation would be masked by the umask.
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

// As root, a folder given to another user is refused. With it in place, starting a session,
// registering a provider and querying a name all fail, and nothing is created in the folder.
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

// Leftover records and blocks are written by hand, and then a session start must remove those that
// belong to dead sessions or to no enable. Files of live sessions, registered providers and live
// enables must stay, and must still work.
TEST(EtwCleanUpTest, ASessionStartRemovesWhatDeadSessionsAndProvidersLeft) {
  const PrivateTraceFolder place("clean");
  auto live = TraceSession::Start(UniqueSessionName("live"));
  ASSERT_TRUE(live);
  const TRACEHANDLE liveLogger = live->LoggerHandle();
  // Differs from the live handle in several bits, so it is not the live session's handle.
  const TRACEHANDLE deadLogger = liveLogger ^ 0x5A5A;
  // A record with the session magic and the given handle, as a session would leave it.
  auto sessionRecord = [](std::uint64_t logger) {
    const etw::SessionRecord record{etw::kSessionMagic, 1, logger};
    return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
  };
  const TestGuid usedGuid;
  RecordingProvider used(usedGuid);
  ASSERT_EQ(used.result(), ERROR_SUCCESS);
  const TestGuid enabledGuid;
  ASSERT_EQ(live->EnableProvider(enabledGuid, 0x1, 1), ERROR_SUCCESS);

  struct Case {
    std::string file;
    // Cases with empty bytes are files that the live session, provider or enable made themselves.
    // They are only checked, never written.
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
  for (const Case& c : cases)
    if (!c.bytes.empty()) WriteFile(place.folder() / c.file, c.bytes);

  // This start is what runs the clean-up of the folder.
  auto another = TraceSession::Start(UniqueSessionName("another"));
  ASSERT_TRUE(another);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(std::filesystem::exists(place.folder() / c.file), c.kept);
  }
  // What was kept still works.
  ASSERT_EQ(live->EnableProvider(usedGuid, 0x4, 2), ERROR_SUCCESS);
  ASSERT_TRUE(used.WaitForRequests(1));
  EXPECT_EQ(used.Requests().front().logger, liveLogger);
}

}  // namespace

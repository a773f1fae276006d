// The event tracing stand-in's provider side: registration, control
// requests, the session query and the GUID text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwControlBlock.h"
#include "platform/Threads.h"
#include "platform/UniqueFd.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;

TEST(EtwProviderTest, CallbackHearsEnableChangeAndDisable) {
  const TestGuid testGuid;
  const GUID& guid = testGuid;
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  RecordingProvider provider(guid);
  ASSERT_EQ(provider.result(), ERROR_SUCCESS);
  EXPECT_TRUE(provider.Requests().empty());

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

// A block that names a new logger handle again and again: the provider
// knows the flags of the session that enables it now, and of no other. (In
// a folder of its own: a session's clean-up would reset the enables of
// these sessions, which do not live.)
TEST(EtwProviderTest, OnlyTheSessionThatEnablesNowIsKnown) {
  constexpr int kEnables = 200;
  const PrivateTraceFolder place("enables");
  const GUID guid = RandomGuid();
  RecordingProvider provider(guid);
  ASSERT_EQ(provider.result(), ERROR_SUCCESS);
  auto block = etw::ControlBlockMapping::Open(guid);
  ASSERT_TRUE(block);
  std::vector<TRACEHANDLE> loggers;
  for (int i = 1; i <= kEnables; ++i) {
    const TRACEHANDLE logger = RandomLoggerHandle();
    loggers.push_back(logger);
    ASSERT_TRUE(block->Write({logger, static_cast<std::uint32_t>(i), 1}));
    ASSERT_TRUE(provider.WaitForRequests(static_cast<std::size_t>(i)));
    const auto request = provider.Requests().back();
    ASSERT_EQ(request.logger, logger);
    ASSERT_EQ(request.flags, static_cast<ULONG>(i)) << "the callback saw other flags";
  }
  auto known = [](TRACEHANDLE logger) {
    SetLastError(0);
    GetTraceEnableFlags(logger);
    return GetLastError() != ERROR_INVALID_HANDLE;
  };
  int forgotten = 0;
  for (std::size_t i = 0; i + 1 < loggers.size(); ++i) forgotten += known(loggers[i]) ? 0 : 1;
  EXPECT_EQ(forgotten, kEnables - 1) << "sessions that enable no more are still known";
  EXPECT_EQ(GetTraceEnableFlags(loggers.back()), static_cast<ULONG>(kEnables));
  ASSERT_TRUE(block->Write({}));
  ASSERT_TRUE(provider.WaitForRequests(kEnables + 1));
  EXPECT_FALSE(known(loggers.back())) << "a disabled session is still known";
}

// A session in a folder of its own that enables a control GUID of its own
// with flags 0x5 and level 3.
struct EnabledGuid {
  explicit EnabledGuid(const std::string& tag)
      : place(tag), session(TraceSession::Start(UniqueSessionName(tag))) {
    ready = session && session->EnableProvider(guid, 0x5, 3) == ERROR_SUCCESS;
  }
  const PrivateTraceFolder place;
  const std::unique_ptr<TraceSession> session;
  const GUID guid = RandomGuid();
  bool ready = false;
};

// Another process holds the block's lock, as a stopped or hung one would,
// and lets go by itself after a while at the latest: registration neither
// waits for it nor reads the block under it, and hears the enable once the
// lock is free; unregistration does not wait for it either.
TEST(EtwProviderTest, RegistrationAndUnregistrationNeverWaitForAnotherProcess) {
  const EnabledGuid enabled("held");
  ASSERT_TRUE(enabled.ready);
  const GUID& guid = enabled.guid;
  LockHolder holder(ControlBlockPath(guid), 800ms);

  ASSERT_TRUE(holder.Hold());
  RecordingProvider provider(guid);
  EXPECT_EQ(provider.result(), ERROR_SUCCESS);
  EXPECT_TRUE(holder.StillHolding()) << "registration waited for the lock's holder";
  EXPECT_TRUE(provider.Requests().empty()) << "registration waited to read the block";
  holder.Release();
  ASSERT_TRUE(provider.WaitForRequests(1)) << "the enable never came once the lock was free";
  EXPECT_EQ(provider.Requests().front().logger, enabled.session->LoggerHandle());
  EXPECT_EQ(provider.Requests().front().flags, 0x5u);

  // This one's watcher looks for its block at once, and again while the lock
  // is held.
  ASSERT_TRUE(holder.Hold());
  auto waiting = std::make_unique<RecordingProvider>(guid);
  EXPECT_EQ(waiting->result(), ERROR_SUCCESS);
  std::this_thread::sleep_for(50ms);  // for the watcher to start
  waiting.reset();
  EXPECT_TRUE(holder.StillHolding()) << "unregistration waited for the lock's holder";
}

// The threads of this process, by id.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// How often a thread of this process has been switched out so far.
long ContextSwitches(const std::string& threadId) {
  std::ifstream status("/proc/self/task/" + threadId + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.find("ctxt_switches") != std::string::npos)
      total += std::stol(line.substr(colon + 1));
  }
  return total;
}

// A lock of the block held for good, as a stopped process would hold it (an
// open file of its own conflicts as another process's would), once when the
// provider registers and once when the block has changed under it: the
// watcher tries again less and less often, so that it does not wake
// hundreds of times a second for the host's whole life, and still hears
// the block once the lock is let go.
TEST(EtwProviderTest, AWatcherKeptFromItsBlockForGoodTriesLessAndLessOften) {
  const EnabledGuid enabled("held-for-good");
  ASSERT_TRUE(enabled.ready);
  const GUID& guid = enabled.guid;
  const auto block = etw::ControlBlockMapping::Open(guid);
  ASSERT_TRUE(block);
  const tovel::UniqueFd holder(open(ControlBlockPath(guid).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder);
  // Wake-ups of the watcher thread over a second of the lock held.
  auto wakeUps = [](const std::string& watcher) {
    const long before = ContextSwitches(watcher);
    std::this_thread::sleep_for(1s);
    return ContextSwitches(watcher) - before;
  };
  constexpr long kFewWakeUps = 100;  // a look every 2 ms would be 500

  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  const std::set<std::string> threads = ThreadIds();
  RecordingProvider provider(guid);
  ASSERT_EQ(provider.result(), ERROR_SUCCESS);
  std::vector<std::string> started;
  for (const std::string& id : ThreadIds())
    if (threads.count(id) == 0) started.push_back(id);
  ASSERT_EQ(started.size(), 1u) << "the watcher thread not told apart";
  const std::string watcher = started.front();
  EXPECT_LT(wakeUps(watcher), kFewWakeUps) << "kept from its block at registration";
  ASSERT_EQ(flock(holder.get(), LOCK_UN), 0);
  ASSERT_TRUE(provider.WaitForRequests(1)) << "the enable never came once the lock was free";
  EXPECT_EQ(provider.Requests().back().flags, 0x5u);

  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  RawControlBlock raw{};
  ASSERT_EQ(pread(holder.get(), &raw, sizeof(raw), 0), static_cast<ssize_t>(sizeof(raw)));
  raw.sequence += 2;
  raw.enableFlags = 0x7;
  ASSERT_EQ(pwrite(holder.get(), &raw, sizeof(raw), 0), static_cast<ssize_t>(sizeof(raw)));
  block->WakeWatchers();
  EXPECT_LT(wakeUps(watcher), kFewWakeUps) << "kept from a block that changed";
  ASSERT_EQ(flock(holder.get(), LOCK_UN), 0);
  ASSERT_TRUE(provider.WaitForRequests(2)) << "the change never came once the lock was free";
  EXPECT_EQ(provider.Requests().back().flags, 0x7u);
}

TEST(EtwProviderTest, RegistrationRefusesBadArguments) {
  const GUID guid = RandomGuid();
  TRACE_GUID_REGISTRATION registration{&guid, nullptr};
  TRACEHANDLE handle = 0;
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
  EXPECT_EQ(UnregisterTraceGuids(0x1234), ERROR_INVALID_HANDLE);
}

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
    std::vector<std::uint64_t> storage(64, 0);  // 512 bytes, 8-aligned
    auto* properties = reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage.data());
    properties->Wnode.BufferSize = c.bufferSize;
    properties->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    properties->LoggerNameOffset = c.nameOffset;
    EXPECT_EQ(ControlTraceW(0, c.sessionName.c_str(), properties, c.controlCode), c.expected);
    EXPECT_EQ(properties->Wnode.HistoricalContext, c.handleFilled ? session->LoggerHandle() : 0u);
    if (c.expected == ERROR_SUCCESS) {
      auto* copied = reinterpret_cast<const char16_t*>(
          reinterpret_cast<const std::uint8_t*>(properties) + c.nameOffset);
      EXPECT_TRUE(std::u16string(copied) == c.sessionName);
    }
  }
  EXPECT_EQ(ControlTraceW(0, wideName.c_str(), nullptr, EVENT_TRACE_CONTROL_QUERY),
            ERROR_INVALID_PARAMETER);
  session.reset();
  EVENT_TRACE_PROPERTIES properties{};
  properties.Wnode.BufferSize = sizeof(properties);
  EXPECT_EQ(ControlTraceW(0, wideName.c_str(), &properties, EVENT_TRACE_CONTROL_QUERY),
            ERROR_WMI_INSTANCE_NOT_FOUND);
}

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

}  // namespace

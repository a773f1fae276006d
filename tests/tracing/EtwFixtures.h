// Helpers of the event tracing stand-in's tests: made-up control GUIDs, a
// provider that records its control requests, raw control blocks and wire
// records, and a listener of another user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwControlBlock.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/TracingFixtures.h"

namespace tracetest {

// A GUID of random bytes.
GUID RandomGuid();
// A logger handle of random bits, never 0.
std::uint64_t RandomLoggerHandle();

// A control GUID of this test's own; its enable state goes at the end.
class TestGuid {
 public:
  TestGuid() : guid_(RandomGuid()) {}
  ~TestGuid() { RemoveProviderControlBlock(guid_); }
  operator const GUID&() const { return guid_; }

 private:
  GUID guid_{};
};

// A provider that records every control request it hears.
class RecordingProvider {
 public:
  struct Request {
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    ULONG flags;
    UCHAR level;
  };

  explicit RecordingProvider(const GUID& guid) : guid_(guid) {
    TRACE_GUID_REGISTRATION registration{&guid_, nullptr};
    result_ =
        RegisterTraceGuidsW(&Callback, this, &guid_, 1, &registration, nullptr, nullptr, &handle_);
  }
  ~RecordingProvider() {
    if (handle_ != 0) UnregisterTraceGuids(handle_);
  }
  ULONG result() const { return result_; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until count requests have come.
  bool WaitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return requests_.size() >= count; });
  }

 private:
  static ULONG Callback(WMIDPREQUESTCODE code, void* context, ULONG*, void* buffer) {
    auto* self = static_cast<RecordingProvider*>(context);
    Request request{code, GetTraceLoggerHandle(buffer), 0, 0};
    if (code == WMI_ENABLE_EVENTS) {
      request.flags = GetTraceEnableFlags(request.logger);
      request.level = GetTraceEnableLevel(request.logger);
    }
    std::lock_guard lock(self->mutex_);
    self->requests_.push_back(request);
    self->changed_.notify_all();
    return ERROR_SUCCESS;
  }

  GUID guid_;
  TRACEHANDLE handle_ = 0;
  ULONG result_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

// A control block's file as it lies in shared memory.
struct RawControlBlock {
  std::uint32_t sequence;
  std::uint32_t magic;
  std::uint64_t loggerHandle;
  std::uint32_t enableFlags;
  std::uint32_t enableLevel;
};
static_assert(sizeof(RawControlBlock) == sizeof(etw::ControlBlock));

// The block's bytes as its file holds them.
std::string BlockBytes(const RawControlBlock& block);

// Writes a control block's file of guid, with that content and mode, in
// this process's tracing folder (made when missing).
void WriteControlFile(const GUID& guid, const void* data, std::size_t size, mode_t mode = 0600);

// A wire record as a sender sends it: one narrow text, this process's pid.
std::vector<std::uint8_t> WireRecord(const std::string& text, const GUID& series);

// A socket on which the other user listens, put into this user's folder in
// place of the socket of a logger handle. As that user made it, its queue of
// connections is full, so that no connection can ask who listens and only
// the file's owner tells it apart; handed over to this user (the file's
// owner changed), only the listener's own user does.
class ForeignListener {
 public:
  ForeignListener(const PrivateTraceFolder& place, std::uint64_t loggerHandle, bool handedOver);
  ~ForeignListener();
  bool ready() const { return ready_; }

 private:
  std::filesystem::path placed_;
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
};

// A small file system of its own, mounted for the object's life where that
// is allowed.
class SmallFileSystem {
 public:
  SmallFileSystem();
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  const std::filesystem::path& path() const { return path_; }
  bool mounted() const { return mounted_; }
  // Takes up all of its room: true once a write finds none left.
  bool Fill() const;
  void Free() const;

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

// A child of this user that holds an exclusive lock (flock) of the file at
// path (made when missing) while asked to, as a stopped or hung process
// would: it lets go when told, or by itself once patience has passed.
class LockHolder {
 public:
  LockHolder(const std::string& path, std::chrono::milliseconds patience);
  ~LockHolder();
  // True once the child holds the lock.
  bool Hold();
  // True while the child holds the lock it was asked to hold: it has not
  // let go by itself.
  bool StillHolding();
  // Tells the child to let go, and waits until it has.
  void Release();

 private:
  ChildProcess child_;
  bool holding_ = false;
};

}  // namespace tracetest

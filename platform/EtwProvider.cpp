// Event tracing stand-in: provider registration, the watcher thread, sends,
// the session query and the GUID text.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/EtwControlBlock.h"
#include "platform/EtwSender.h"
#include "platform/EtwSessionFiles.h"
#include "platform/EtwWire.h"
#include "platform/LastError.h"
#include "platform/Posix.h"

using tovel::FailWithLastError;

namespace {

using etw::ControlBlockMapping;
using etw::ControlState;

struct Registration {
  Registration(WMIDPREQUEST cb, void* ctx, const GUID& g, std::optional<ControlBlockMapping>&& m)
      : callback(cb), context(ctx), guid(g), mapping(std::move(m)) {}
  WMIDPREQUEST callback;
  void* context;
  GUID guid;
  // None while the block cannot be had (no room for it, say). Replaced only
  // by the watcher, under lock.
  std::optional<ControlBlockMapping> mapping;
  ControlState delivered;  // what the callback was last told (watcher only)
  std::mutex lock;
  std::condition_variable changed;   // stop, exited or inCallback changed
  bool stop = false;                 // under lock
  bool exited = false;               // under lock
  bool inCallback = false;           // under lock
  bool abandoned = false;            // under lock: unregistered, the watcher deletes it
  std::atomic<pthread_t> watcher{};  // set by the watcher itself
  std::uint64_t firstSeen = 0;       // the counter the watcher starts from
};

// Process-wide tables. They are never destroyed, so a watcher that still runs
// while the process exits finds them intact.
std::mutex& TablesMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<Registration*>& Registrations() {
  static auto* registrations = new std::set<Registration*>;
  return *registrations;
}
// The flags and level of each session that enables a registration now, by
// logger handle, with the number of registrations it enables.
struct EnableState {
  ControlState state;
  int registrations = 0;
};
std::map<TRACEHANDLE, EnableState>& EnableStates() {
  static auto* states = new std::map<TRACEHANDLE, EnableState>;
  return *states;
}

// Records that the registration, enabled by the session of from (0: none),
// is now enabled as to says; a session that enables no registration any
// more is forgotten.
void MoveEnable(const ControlState& from, const ControlState& to) {
  std::lock_guard lock(TablesMutex());
  auto& states = EnableStates();
  if (to.loggerHandle != 0) {
    EnableState& entry = states[to.loggerHandle];
    entry.state = to;
    ++entry.registrations;
  }
  if (from.loggerHandle != 0) {
    auto it = states.find(from.loggerHandle);
    if (it != states.end() && --it->second.registrations == 0) states.erase(it);
  }
}

// Tells the callback of a change, unless the registration is being stopped.
void Deliver(Registration& reg, const ControlState& state) {
  const bool enable = state.loggerHandle != 0;
  if (enable ? state == reg.delivered : reg.delivered.loggerHandle == 0) return;
  {
    std::lock_guard lock(reg.lock);
    if (reg.stop) return;
    reg.inCallback = true;
  }
  WNODE_HEADER header{};
  header.BufferSize = sizeof(header);
  header.Flags = WNODE_FLAG_TRACED_GUID;
  header.Guid = reg.guid;
  header.HistoricalContext = enable ? state.loggerHandle : reg.delivered.loggerHandle;
  ULONG size = sizeof(header);
  MoveEnable(reg.delivered, state);
  reg.delivered = state;
  reg.callback(enable ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, reg.context, &size, &header);
  std::lock_guard lock(reg.lock);
  reg.inCallback = false;
  reg.changed.notify_all();
}

// The enable state as a new registration sees it: an enable by a session
// that has gone away without disabling is cleared. Nullopt when the block's
// lock could not be had in time.
std::optional<ControlState> CurrentState(const ControlBlockMapping& mapping) {
  std::optional<ControlState> state = mapping.TryRead();
  if (state && state->loggerHandle != 0 && !etw::SessionAlive(state->loggerHandle)) {
    mapping.WriteIfLogger(state->loggerHandle, ControlState{});
    state = ControlState{};
  }
  return state;
}

// How long the watcher sleeps at most before it looks again, and how often
// it polls a block that cannot be slept on (cut short).
constexpr int kWatchTimeoutMs = 1000;
constexpr auto kDamagedPoll = std::chrono::milliseconds(100);

// How long the watcher waits before it tries again for a block or a lock it
// could not have: briefly at first (a writer holds the lock for moments),
// twice as long after each failure up to kWatchTimeoutMs, so that a lock
// that another process holds for good costs about one look a second.
class Retry {
 public:
  std::chrono::milliseconds Next() {
    const auto pause = pause_;
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kWatchTimeoutMs));
    return pause;
  }
  void Reset() { pause_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{2};
  std::chrono::milliseconds pause_ = kFirst;
};

// Waits up to pause unless the registration is being stopped; false when it is.
bool PauseUnlessStopped(Registration* reg, std::chrono::milliseconds pause) {
  std::unique_lock lock(reg->lock);
  return !reg->changed.wait_for(lock, pause, [&] { return reg->stop; });
}

bool Stopping(Registration* reg) {
  std::lock_guard lock(reg->lock);
  return reg->stop;
}

enum class Reopen { Current, Reopened, Failed };

// A block that was removed or replaced under the provider, or that could
// not be had so far (a link or another process's lock in the way, say), is
// opened anew and seen as a new registration sees it. Its lock is not
// waited for: the watcher tries again (Retry) and answers a stop at once.
Reopen ReopenIfReplaced(Registration* reg) {
  if (reg->mapping && reg->mapping->IsCurrentFile()) return Reopen::Current;
  auto fresh = ControlBlockMapping::Open(reg->guid, nullptr, etw::LockWait::Never);
  if (!fresh) return Reopen::Failed;
  fresh->MarkProviderInUse();
  CurrentState(*fresh);
  std::lock_guard lock(reg->lock);
  reg->mapping = std::move(fresh);
  return Reopen::Reopened;
}

// The watcher: hears every change of the block and tells the callback. The
// block is read only through the file, so no content or size of it can stop
// this thread or the process.
// A counter value that no block holds: the block is read at the next look.
constexpr std::uint64_t kUnseen = std::uint64_t{1} << 32;

void WatchControlBlock(Registration* reg, std::uint64_t seen) {
  // Wake-ups by other processes must not put off the look for a replaced
  // file. A block that registration could not have is looked for at once.
  auto nextFileCheck = std::chrono::steady_clock::now();
  if (reg->mapping) nextFileCheck += std::chrono::milliseconds(kWatchTimeoutMs);
  Retry retry;
  while (!Stopping(reg)) {
    if (std::chrono::steady_clock::now() >= nextFileCheck) {
      const Reopen reopen = ReopenIfReplaced(reg);
      if (reopen == Reopen::Reopened) seen = kUnseen;
      nextFileCheck =
          std::chrono::steady_clock::now() +
          (reopen == Reopen::Failed ? retry.Next() : std::chrono::milliseconds(kWatchTimeoutMs));
    }
    if (!reg->mapping) {  // no block yet: looked for again at the next check
      if (!PauseUnlessStopped(reg, std::chrono::ceil<std::chrono::milliseconds>(
                                       nextFileCheck - std::chrono::steady_clock::now())))
        break;
      continue;
    }
    std::optional<std::uint32_t> now = reg->mapping->Sequence();
    if (!now) {  // cut short: nothing to sleep on until someone writes it again
      if (!PauseUnlessStopped(reg, kDamagedPoll)) break;
      continue;
    }
    if (*now != seen) {
      std::optional<ControlState> state = reg->mapping->TryRead();
      if (!state) {  // another process holds the block's lock
        if (!PauseUnlessStopped(reg, retry.Next())) break;
        continue;
      }
      retry.Reset();
      seen = *now;
      Deliver(*reg, *state);
      continue;
    }
    const int result = reg->mapping->WaitForChange(*now, kWatchTimeoutMs);
    if (result != 0 && result != ETIMEDOUT && !PauseUnlessStopped(reg, kDamagedPoll)) break;
  }
  bool abandoned = false;
  {
    std::lock_guard lock(reg->lock);
    reg->exited = true;
    abandoned = reg->abandoned;
    reg->changed.notify_all();
  }
  if (abandoned) delete reg;
}

// The watcher runs detached on a small stack (it reads the block and runs the
// callback): a host is started for one message and ends soon after, so the
// thread's set-up and end stay cheap.
constexpr std::size_t kWatcherStackBytes = 256 * 1024;

void* RunWatcher(void* context) {
  auto* reg = static_cast<Registration*>(context);
  reg->watcher.store(pthread_self());
  WatchControlBlock(reg, reg->firstSeen);
  return nullptr;
}

}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST requestAddress, void* requestContext,
                          const GUID* controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* traceGuidReg, const char16_t* mofImagePath,
                          const char16_t* mofResourceName, TRACEHANDLE* registrationHandle) {
  if (requestAddress == nullptr || controlGuid == nullptr || guidCount != 1 ||
      traceGuidReg == nullptr || traceGuidReg->Guid == nullptr || mofImagePath != nullptr ||
      mofResourceName != nullptr || registrationHandle == nullptr)
    return ERROR_INVALID_PARAMETER;
  // A block that is never to be used refuses the registration; one that
  // only cannot be had now (no room for it, its lock held by another
  // process) is looked for again by the watcher. Registration never waits
  // for another process.
  bool refused = false;
  auto mapping = ControlBlockMapping::Open(*controlGuid, &refused, etw::LockWait::Never);
  if (!mapping && refused) return ERROR_ACCESS_DENIED;

  if (mapping) mapping->MarkProviderInUse();
  auto* reg = new Registration(requestAddress, requestContext, *controlGuid, std::move(mapping));
  std::uint64_t seen = kUnseen;
  if (reg->mapping) {
    const std::optional<std::uint32_t> sequence = reg->mapping->Sequence();
    const std::optional<ControlState> state = CurrentState(*reg->mapping);
    if (sequence && state) {
      seen = *sequence;
      Deliver(*reg, *state);
    }
  }
  reg->firstSeen = seen;
  if (tovel::StartDetached(kWatcherStackBytes, RunWatcher, reg) != 0) {
    delete reg;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  {
    std::lock_guard lock(TablesMutex());
    Registrations().insert(reg);
  }
  traceGuidReg->RegHandle = reg;
  *registrationHandle = reinterpret_cast<TRACEHANDLE>(reg);
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
  auto* reg = reinterpret_cast<Registration*>(registrationHandle);
  {
    std::lock_guard lock(TablesMutex());
    if (Registrations().erase(reg) == 0) return ERROR_INVALID_HANDLE;
  }
  std::unique_lock lock(reg->lock);
  reg->stop = true;
  reg->changed.notify_all();
  // Only a callback that runs is waited for (from its own callback, not even
  // that): the watcher may be waiting for a lock that another process holds,
  // and the host's exit must not. Once stopped it runs no callback, and a
  // watcher that is still running deletes reg when it ends.
  const bool fromCallback = pthread_equal(reg->watcher.load(), pthread_self());
  if (!fromCallback) reg->changed.wait(lock, [&] { return !reg->inCallback; });
  MoveEnable(reg->delivered, ControlState{});
  if (!reg->exited) {
    reg->abandoned = true;
    if (reg->mapping) reg->mapping->WakeWatchers();  // from its sleep on the block
    return ERROR_SUCCESS;
  }
  lock.unlock();
  delete reg;
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  if (buffer == nullptr) return FailWithLastError<TRACEHANDLE>(ERROR_INVALID_HANDLE, 0);
  WNODE_HEADER header;
  std::memcpy(&header, buffer, sizeof(header));
  if (header.HistoricalContext == 0) return FailWithLastError<TRACEHANDLE>(ERROR_INVALID_HANDLE, 0);
  return header.HistoricalContext;
}

ULONG GetTraceEnableFlags(TRACEHANDLE loggerHandle) {
  std::lock_guard lock(TablesMutex());
  auto it = EnableStates().find(loggerHandle);
  if (it == EnableStates().end()) return FailWithLastError<ULONG>(ERROR_INVALID_HANDLE, 0);
  return it->second.state.enableFlags;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE loggerHandle) {
  std::lock_guard lock(TablesMutex());
  auto it = EnableStates().find(loggerHandle);
  if (it == EnableStates().end()) return FailWithLastError<UCHAR>(ERROR_INVALID_HANDLE, 0);
  return it->second.state.enableLevel;
}

ULONG TraceMessage(TRACEHANDLE loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                   USHORT messageNumber, ...) {
  va_list args;
  va_start(args, messageNumber);
  ULONG result = TraceMessageVa(loggerHandle, messageFlags, messageGuid, messageNumber, args);
  va_end(args);
  return result;
}

ULONG TraceMessageVa(TRACEHANDLE loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                     USHORT messageNumber, va_list messageArgList) {
  if (loggerHandle == 0) return FailWithLastError(ERROR_INVALID_HANDLE);
  const void* data[etw::kMaxWireFields];
  std::uint32_t lengths[etw::kMaxWireFields];
  std::size_t count = 0;
  for (;;) {
    const void* p = va_arg(messageArgList, const void*);
    if (p == nullptr) break;
    std::size_t length = va_arg(messageArgList, std::size_t);
    if (count == etw::kMaxWireFields) return FailWithLastError(ERROR_INVALID_PARAMETER);
    data[count] = p;
    // A record too big to send is refused below, after it took its number.
    lengths[count] = static_cast<std::uint32_t>(std::min(length, etw::kMaxDatagram + 1));
    ++count;
  }
  // Sends never block, so a thread waits here only for another's send.
  std::lock_guard order(etw::RecordOrderLock());
  const etw::WireHeader header =
      etw::MessageHeader(loggerHandle, messageFlags, messageGuid, messageNumber, count);
  etw::WireParts record;
  ULONG result = etw::EncodeRecord(header, data, lengths, &record);
  if (result == ERROR_SUCCESS) result = etw::SendRecord(loggerHandle, record);
  return result == ERROR_SUCCESS ? result : FailWithLastError(result);
}

ULONG ControlTraceW(TRACEHANDLE, const char16_t* sessionName, EVENT_TRACE_PROPERTIES* properties,
                    ULONG controlCode) {
  if (sessionName == nullptr || properties == nullptr) return ERROR_INVALID_PARAMETER;
  if (controlCode != EVENT_TRACE_CONTROL_QUERY) return ERROR_NOT_SUPPORTED;
  ULONG bufferSize = properties->Wnode.BufferSize;
  if (bufferSize < sizeof(EVENT_TRACE_PROPERTIES)) return ERROR_BAD_LENGTH;
  std::string name;
  std::size_t length = 0;
  for (; sessionName[length] != 0; ++length) {
    if (sessionName[length] >= 0x80 || length > 64) return ERROR_WMI_INSTANCE_NOT_FOUND;
    name.push_back(static_cast<char>(sessionName[length]));
  }
  auto logger = etw::FindLiveSession(name);
  if (!logger) return ERROR_WMI_INSTANCE_NOT_FOUND;
  properties->Wnode.HistoricalContext = *logger;
  ULONG offset = properties->LoggerNameOffset;
  std::size_t needed = (length + 1) * sizeof(char16_t);
  if (offset < sizeof(EVENT_TRACE_PROPERTIES) || offset > bufferSize ||
      bufferSize - offset < needed)
    return ERROR_MORE_DATA;
  std::memcpy(reinterpret_cast<unsigned char*>(properties) + offset, sessionName, needed);
  return ERROR_SUCCESS;
}

std::string FormatGuid(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool ParseGuid(const std::string& text, GUID* guid) {
  std::string s = text;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  unsigned char bytes[16];
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i++] != '-') return false;
      continue;
    }
    int hi = HexDigit(s[i]);
    int lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<unsigned char>(hi << 4 | lo);
    i += 2;
  }
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
  g.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *guid = g;
  return true;
}

// Event tracing stand-in: a provider's control block (private).
//
// A small file in this user's tracing folder named after the control GUID,
// telling which session enables the provider, with which flags and level.
// It is read and written only with pread/pwrite under the file's lock, never
// through memory, so a file cut short or filled with anything reads as "not
// enabled" and cannot fault a reader. Its first word changes with every
// write; watchers sleep on it as a futex through a read-only mapping (a
// futex on a page that has gone fails, it does not fault). A registered
// provider marks the block as in use with a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/Etw.h"
#include "platform/UniqueFd.h"

namespace etw {

constexpr std::uint32_t kControlBlockMagic = 0x54435654;  // "TVCT"

// The layout of a control block's file.
struct ControlBlock {
  std::uint32_t sequence;  // changes with every write; the watchers' futex word
  std::uint32_t magic;
  std::uint64_t loggerHandle;  // 0: not enabled
  std::uint32_t enableFlags;
  std::uint32_t enableLevel;
};
static_assert(sizeof(ControlBlock) == 24);

struct ControlState {
  std::uint64_t loggerHandle = 0;
  std::uint32_t enableFlags = 0;
  std::uint8_t enableLevel = 0;
  bool operator==(const ControlState&) const = default;
};

// The file name of a control GUID's block within the folder.
std::string ControlBlockFileName(const GUID& controlGuid);
// True for a name that ControlBlockFileName may give.
bool IsControlBlockFileName(const std::string& name);

// How an open block waits for its file's lock, which another process may
// hold: a provider never waits (its host's answers and exit must not), a
// session up to about a second.
enum class LockWait { Never, Bounded };

// An open control block; closed on destruction.
class ControlBlockMapping {
 public:
  // Opens (creating when needed) the block of a control GUID in this user's
  // folder. A block that another user owns is refused; one readable by
  // others is made private. *refused (when given) tells a block that is
  // never to be used (the folder is a link, another user's or not a folder,
  // or the block is another user's) from one that only cannot be had now (no
  // room, no descriptor, its lock held, a link or something else of this
  // user in its place). Every lock of the block waits as wait says.
  static std::optional<ControlBlockMapping> Open(const GUID& controlGuid, bool* refused = nullptr,
                                                 LockWait wait = LockWait::Bounded);
  ControlBlockMapping(ControlBlockMapping&& other) noexcept;
  ControlBlockMapping& operator=(ControlBlockMapping&& other) noexcept;
  ~ControlBlockMapping();

  // The fields ("not enabled" for a damaged or short block); nullopt when
  // the lock could not be had in time.
  std::optional<ControlState> TryRead() const;
  // The block's change counter; nullopt when the file is cut short.
  std::optional<std::uint32_t> Sequence() const;
  // Writes the fields (under the block's file lock) and wakes the watchers.
  // False when the lock could not be had in time.
  bool Write(const ControlState& state) const;
  // Writes only when the block is enabled by expectedLogger (for a disable
  // that must not undo another session's enable). True when written.
  bool WriteIfLogger(std::uint64_t expectedLogger, const ControlState& state) const;

  // Sleeps while the counter is seen, at most timeoutMs: 0 after a change or
  // a wake-up, ETIMEDOUT, or another errno when the block cannot be slept on
  // (its page has gone); the caller then polls.
  int WaitForChange(std::uint32_t seen, int timeoutMs) const;
  // Wakes every watcher of the block, in every process.
  void WakeWatchers() const;
  // Marks the block as used by a registered provider of this process for as
  // long as it is open, so that clean-up leaves it.
  bool MarkProviderInUse() const;
  // False when the block's file has since been removed or replaced.
  bool IsCurrentFile() const;

 private:
  ControlBlockMapping(tovel::UniqueFd fd, void* map, std::string path,
                      std::chrono::milliseconds patience)
      : fd_(std::move(fd)), map_(map), path_(std::move(path)), patience_(patience) {}
  bool WriteLocked(const ControlState& state) const;
  tovel::UniqueFd fd_;
  void* map_;  // read-only, used only as the futex address
  std::string path_;
  std::chrono::milliseconds patience_;  // the longest wait for the lock
};

// For the clean-up, on a block's file that the caller has open and locked:
// The fields of the block ("not enabled" for a damaged or short one).
ControlState ReadControlState(int fd);
// Writes "not enabled"; its watchers see the change at their next look.
bool ResetControlBlock(int fd);
// True when a registered provider marks the block as in use (or when that
// cannot be told).
bool ProviderInUse(int fd);

}  // namespace etw

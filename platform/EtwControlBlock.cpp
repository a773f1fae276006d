// Event tracing stand-in: a provider's control block.
#include "platform/EtwControlBlock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string>
#include <utility>

#include "platform/EtwFolder.h"

namespace etw {
namespace {

using tovel::UniqueFd;

constexpr char kProviderPrefix[] = "provider.";
// A registered provider holds a read lock on this byte of its block's file
// (beyond the block: record locks do not touch the data).
constexpr off_t kInUseByte = 4096;

std::optional<ControlBlock> ReadBlock(int fd) {
  ControlBlock block{};
  if (pread(fd, &block, sizeof(block), 0) != static_cast<ssize_t>(sizeof(block)))
    return std::nullopt;
  return block;
}

// The fields of a well-formed block; "not enabled" for anything else. An
// odd counter is left by a writer of an earlier layout that died mid-change.
ControlState StateOf(const std::optional<ControlBlock>& block) {
  if (!block || block->magic != kControlBlockMagic || (block->sequence & 1u) != 0) return {};
  return {block->loggerHandle, block->enableFlags, static_cast<std::uint8_t>(block->enableLevel)};
}

// Wakes every watcher of the block mapped at map, in every process.
void WakeFutex(void* map) {
  syscall(SYS_futex, static_cast<std::uint32_t*>(map), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Writes the whole block with a new, even counter, then wakes the watchers
// (when map is given).
bool StoreBlock(int fd, void* map, const ControlState& state) {
  auto current = ReadBlock(fd);
  std::uint32_t sequence = current ? current->sequence : 0;
  ControlBlock block{(sequence | 1u) + 1u, kControlBlockMagic, state.loggerHandle,
                     state.enableFlags, state.enableLevel};
  if (pwrite(fd, &block, sizeof(block), 0) != static_cast<ssize_t>(sizeof(block))) return false;
  if (map != nullptr) WakeFutex(map);
  return true;
}

// Takes (F_OFD_SETLK), or asks about (F_OFD_GETLK), a lock of the given
// type on the in-use byte; the fcntl result, the lock as found in *lock.
int InUseLock(int fd, int command, short type, struct flock* lock) {
  *lock = {};
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = kInUseByte;
  lock->l_len = 1;
  return fcntl(fd, command, lock);
}

// What an open block's file turned out to be, once locked.
enum class BlockCheck {
  Ready,       // this user's regular file, private, holding a block
  Removed,     // unlinked before the lock was had: to be opened anew
  OtherOwner,  // another user's: never to be used
  Unusable,    // the lock or the file cannot be had now
};

// Locks the block's file and checks it: only a block of this user's own
// counts, since whoever can write it decides where the provider's messages
// go. One readable by others is made private; one that holds no block yet
// is given an empty one.
BlockCheck CheckBlock(int fd, std::chrono::milliseconds patience) {
  const FileLock lock(fd, LOCK_EX, patience);
  struct stat st {};
  if (!lock.held() || fstat(fd, &st) != 0) return BlockCheck::Unusable;
  if (st.st_uid != geteuid()) return BlockCheck::OtherOwner;
  if (!S_ISREG(st.st_mode) || ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0))
    return BlockCheck::Unusable;
  if (st.st_nlink == 0) return BlockCheck::Removed;
  const auto block = ReadBlock(fd);
  if ((!block || block->magic != kControlBlockMagic) && !StoreBlock(fd, nullptr, {}))
    return BlockCheck::Unusable;
  return BlockCheck::Ready;
}

}  // namespace

std::string ControlBlockFileName(const GUID& controlGuid) {
  return kProviderPrefix + FormatGuid(controlGuid);
}

bool IsControlBlockFileName(const std::string& name) { return name.rfind(kProviderPrefix, 0) == 0; }

ControlState ReadControlState(int fd) { return StateOf(ReadBlock(fd)); }

bool ResetControlBlock(int fd) { return StoreBlock(fd, nullptr, {}); }

bool ProviderInUse(int fd) {
  struct flock lock {};
  return InUseLock(fd, F_OFD_GETLK, F_WRLCK, &lock) != 0 || lock.l_type != F_UNLCK;
}

std::optional<ControlBlockMapping> ControlBlockMapping::Open(const GUID& controlGuid, bool* refused,
                                                             LockWait wait) {
  const auto patience = wait == LockWait::Never ? kNoWait : kLockPatience;
  bool unused = false;
  if (refused == nullptr) refused = &unused;
  *refused = false;
  const std::string name = ControlBlockFileName(controlGuid);
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd file = OpenInFolder(name, O_RDWR | O_CREAT, refused);
    if (!file) return std::nullopt;
    const BlockCheck check = CheckBlock(file.get(), patience);
    if (check == BlockCheck::Removed) continue;
    *refused = check == BlockCheck::OtherOwner;
    if (check != BlockCheck::Ready) return std::nullopt;
    void* map = mmap(nullptr, sizeof(ControlBlock), PROT_READ, MAP_SHARED, file.get(), 0);
    if (map == MAP_FAILED) return std::nullopt;
    return ControlBlockMapping(std::move(file), map, UserFolderPath() + "/" + name, patience);
  }
  return std::nullopt;
}

ControlBlockMapping::ControlBlockMapping(ControlBlockMapping&& other) noexcept
    : fd_(std::move(other.fd_)),
      map_(std::exchange(other.map_, nullptr)),
      path_(std::move(other.path_)),
      patience_(other.patience_) {}

ControlBlockMapping& ControlBlockMapping::operator=(ControlBlockMapping&& other) noexcept {
  std::swap(fd_, other.fd_);
  std::swap(map_, other.map_);
  std::swap(path_, other.path_);
  std::swap(patience_, other.patience_);
  return *this;
}

ControlBlockMapping::~ControlBlockMapping() {
  if (map_ != nullptr) munmap(map_, sizeof(ControlBlock));
}

std::optional<ControlState> ControlBlockMapping::TryRead() const {
  FileLock lock(fd_.get(), LOCK_SH, patience_);
  if (!lock.held()) return std::nullopt;
  return ReadControlState(fd_.get());
}

std::optional<std::uint32_t> ControlBlockMapping::Sequence() const {
  std::uint32_t sequence = 0;
  if (pread(fd_.get(), &sequence, sizeof(sequence), 0) != static_cast<ssize_t>(sizeof(sequence)))
    return std::nullopt;
  return sequence;
}

bool ControlBlockMapping::WriteLocked(const ControlState& state) const {
  return StoreBlock(fd_.get(), map_, state);
}

bool ControlBlockMapping::Write(const ControlState& state) const {
  FileLock lock(fd_.get(), LOCK_EX, patience_);
  return lock.held() && WriteLocked(state);
}

bool ControlBlockMapping::WriteIfLogger(std::uint64_t expectedLogger,
                                        const ControlState& state) const {
  FileLock lock(fd_.get(), LOCK_EX, patience_);
  if (!lock.held() || ReadControlState(fd_.get()).loggerHandle != expectedLogger) return false;
  return WriteLocked(state);
}

int ControlBlockMapping::WaitForChange(std::uint32_t seen, int timeoutMs) const {
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  if (syscall(SYS_futex, static_cast<std::uint32_t*>(map_), FUTEX_WAIT, seen, &timeout, nullptr,
              0) == 0)
    return 0;
  return errno == EAGAIN || errno == EINTR ? 0 : errno;
}

void ControlBlockMapping::WakeWatchers() const { WakeFutex(map_); }

bool ControlBlockMapping::MarkProviderInUse() const {
  struct flock lock {};
  return InUseLock(fd_.get(), F_OFD_SETLK, F_RDLCK, &lock) == 0;
}

bool ControlBlockMapping::IsCurrentFile() const {
  struct stat open {};
  struct stat named {};
  return fstat(fd_.get(), &open) == 0 && lstat(path_.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace etw

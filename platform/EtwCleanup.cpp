// Event tracing stand-in: the clean-up of this user's tracing folder.
#include "platform/EtwCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/EtwControlBlock.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "platform/Posix.h"

namespace etw {
namespace {

using tovel::UniqueFd;

// The names of the folder open as dir: control blocks and session records
// in files, session sockets in sockets.
bool ListFolder(int dir, std::vector<std::string>* files, std::vector<std::string>* sockets) {
  UniqueFd listed(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listed) return false;
  const tovel::UniquePtr<DIR> listing(fdopendir(listed.get()));
  if (!listing) return false;
  listed.release();  // the listing owns it now
  while (dirent* entry = readdir(listing.get())) {
    std::string name = entry->d_name;
    if (IsControlBlockFileName(name) || IsSessionRecordFileName(name))
      files->push_back(name);
    else if (IsSessionSocketFileName(name))
      sockets->push_back(name);
  }
  return true;
}

// A session record is stale when it holds no record or its session is dead.
bool IsStaleSessionRecord(int dir, int fd) {
  const auto record = ReadSessionRecord(fd);
  return !record || !SessionAlive(dir, record->loggerHandle);
}

// A control block is stale when no provider has it open and no live session
// enables it. One that a provider has open but a dead session enables is
// reset: its watchers see the change at their next look.
bool IsStaleControlBlock(int dir, int fd) {
  const ControlState state = ReadControlState(fd);
  const bool enabledByLive = state.loggerHandle != 0 && SessionAlive(dir, state.loggerHandle);
  if (!ProviderInUse(fd)) return !enabledByLive;
  if (state.loggerHandle != 0 && !enabledByLive) ResetControlBlock(fd);
  return false;
}

// Removes the file name of the folder open as dir when it is stale. A file
// that another process holds locked is left for the next time.
void RemoveIfStale(int dir, const std::string& name) {
  const UniqueFd file = OpenInFolderAt(dir, name, O_RDWR);
  if (!file) return;
  const int fd = file.get();
  const FileLock lock(fd, LOCK_EX, kNoWait);
  if (!lock.held() || !IsOwnRegularFile(fd) || !IsLinked(fd)) return;
  const bool stale =
      IsSessionRecordFileName(name) ? IsStaleSessionRecord(dir, fd) : IsStaleControlBlock(dir, fd);
  if (stale) unlinkat(dir, name.c_str(), 0);
}

}  // namespace

void RemoveStaleFiles() {
  const UniqueFd dir = OpenUserFolder();
  std::vector<std::string> files;
  std::vector<std::string> sockets;
  if (!dir || !ListFolder(dir.get(), &files, &sockets)) return;
  RemoveDeadSessionSockets(dir.get(), sockets);
  for (const std::string& name : files) RemoveIfStale(dir.get(), name);
}

}  // namespace etw

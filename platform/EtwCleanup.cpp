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

using tovel::UniqueFd;

void RemoveStaleFiles() {
  std::vector<std::string> names;
  std::vector<std::string> sockets;
  {
    UniqueFd dir = OpenUserFolder();
    if (!dir) return;
    const tovel::UniquePtr<DIR> listing(fdopendir(dir.get()));
    if (!listing) return;
    dir.release();  // the listing owns it now
    while (dirent* entry = readdir(listing.get())) {
      std::string name = entry->d_name;
      if (IsControlBlockFileName(name) || IsSessionRecordFileName(name))
        names.push_back(name);
      else if (IsSessionSocketFileName(name))
        sockets.push_back(name);
    }
  }
  RemoveDeadSessionSockets(sockets);
  for (const std::string& name : names) {
    const UniqueFd file = OpenInFolder(name, O_RDWR);
    if (!file) continue;
    const int fd = file.get();
    FileLock lock(fd, LOCK_EX, 1);  // a busy file is left for the next time
    if (lock.held() && IsOwnRegularFile(fd) && IsLinked(fd)) {
      bool stale = false;
      if (IsSessionRecordFileName(name)) {
        SessionRecord record{};
        stale = pread(fd, &record, sizeof(record), 0) != static_cast<ssize_t>(sizeof(record)) ||
                record.magic != kSessionMagic || !SessionAlive(record.loggerHandle);
      } else {
        ControlState state = ReadControlState(fd);
        bool enabledByLive = state.loggerHandle != 0 && SessionAlive(state.loggerHandle);
        if (!ProviderInUse(fd))
          stale = !enabledByLive;
        else if (state.loggerHandle != 0 && !enabledByLive)
          ResetControlBlock(fd);  // its watchers see the change at their next look
      }
      if (stale) {
        const UniqueFd folder = OpenUserFolder();
        if (folder) unlinkat(folder.get(), name.c_str(), 0);
      }
    }
  }
}

}  // namespace etw

// Event tracing stand-in: session records and session sockets.
#include "platform/EtwSessionFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/EtwFolder.h"

namespace etw {
namespace {

using tovel::UniqueFd;

// Records and sockets share one folder, so IsSessionRecordFileName and IsSessionSocketFileName
// tell the two kinds apart by these prefixes alone.
constexpr char kSessionPrefix[] = "session.";
constexpr char kSocketPrefix[] = "socket.";

// A handle of 0 is never returned, because SessionAlive takes 0 to mean no session. The loop draws
// again both after a short or failed getrandom and after a zero draw.
std::uint64_t NewLoggerHandle() {
  std::uint64_t handle = 0;
  while (handle == 0) {
    if (getrandom(&handle, sizeof(handle), 0) != static_cast<ssize_t>(sizeof(handle))) handle = 0;
  }
  return handle;
}

// The address of a file of the folder open as dir, reached through the
// folder's descriptor.
socklen_t AddressInFolder(int dir, const std::string& name, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path goes through /proc/self/fd, so the address names the folder already opened as dir
  // rather than its path. The memset above leaves sun_path terminated.
  const int n = std::snprintf(address->sun_path, sizeof(address->sun_path), "/proc/self/fd/%d/%s",
                              dir, name.c_str());
  // The length covers the path and its terminating null. For dir 5 and a socket name of 23
  // characters, the path has 16 + 23 = 39 characters, so the length is offsetof(sun_path) + 40.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

UniqueFd NewSessionSocket() {
  // Each record stays one whole packet on a sequenced-packet socket. Non-blocking makes connect
  // return at once when the listener's queue is full, which is where EAGAIN comes from.
  return UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Connects fd (without blocking) to the socket file name of the folder open
// as dir: 0, or the errno (EACCES for a file or a listener that is not this
// user's).
int ConnectInFolder(int dir, const std::string& name, int fd) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a symlink is examined itself, so it fails S_ISSOCK and yields EACCES
  // instead of being followed.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return EACCES;
  sockaddr_un address;
  const socklen_t length = AddressInFolder(dir, name, &address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return errno;
  // The file's owner and the listening process can differ, so the peer's credentials are checked
  // once connected as well.
  return PeerIsOwnUser(fd) ? 0 : EACCES;
}

}  // namespace

std::string SessionRecordName(const std::string& name) {
  // For example, "trace-1" gives "session.trace-1", while "a b" or a name of 65 characters gives
  // "", which callers take as an invalid name.
  if (name.empty() || name.size() > 64) return {};
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return {};
  }
  return kSessionPrefix + name;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool IsSessionRecordFileName(const std::string& name) { return name.rfind(kSessionPrefix, 0) == 0; }

std::optional<SessionRecord> ReadSessionRecord(int fd) {
  SessionRecord record{};
  // A short file and a wrong magic both give nullopt, so an empty or partly written file reads as
  // holding no record.
  if (pread(fd, &record, sizeof(record), 0) != static_cast<ssize_t>(sizeof(record)) ||
      record.magic != kSessionMagic)
    return std::nullopt;
  return record;
}

namespace {

// Writes the record of this process's session of loggerHandle over the
// file's content. False when it cannot be written.
bool WriteSessionRecord(int fd, std::uint64_t loggerHandle) {
  const SessionRecord record{kSessionMagic, static_cast<std::uint32_t>(getpid()), loggerHandle};
  // The ftruncate cuts off any longer old content, so the file holds exactly one record.
  return pwrite(fd, &record, sizeof(record), 0) == static_cast<ssize_t>(sizeof(record)) &&
         ftruncate(fd, sizeof(record)) == 0;
}

}  // namespace

DWORD ClaimSessionRecord(const std::string& file, std::uint64_t loggerHandle) {
  // The check of the existing record and the write both go through this one LockedFile. Two
  // processes starting the same name therefore cannot both find it free.
  const LockedFile record(file, true);
  if (record.fd() < 0) return record.busy() ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED;
  const auto existing = ReadSessionRecord(record.fd());
  // A record whose socket nobody listens on, left by a session that ended without releasing it, is
  // simply overwritten.
  if (existing && SessionAlive(record.dir(), existing->loggerHandle)) return ERROR_ALREADY_EXISTS;
  if (WriteSessionRecord(record.fd(), loggerHandle)) return ERROR_SUCCESS;
  record.Remove();  // no room for it, say: no empty or partial record is left
  return ERROR_ACCESS_DENIED;
}

void ReleaseSessionRecord(const std::string& file, std::uint64_t loggerHandle) {
  const LockedFile record(file, false);
  if (record.fd() < 0) return;
  const auto existing = ReadSessionRecord(record.fd());
  // Comparing handles stops an ending session from removing a record that a newer session of the
  // same name has already claimed.
  if (existing && existing->loggerHandle == loggerHandle) record.Remove();
}

std::optional<std::uint64_t> FindLiveSession(const std::string& name) {
  const std::string file = SessionRecordName(name);
  if (file.empty()) return std::nullopt;
  const UniqueFd dir = OpenUserFolder();
  if (!dir) return std::nullopt;
  std::optional<SessionRecord> record;
  // The file is read only when it is this user's own regular file.
  if (const UniqueFd fd = OpenInFolderAt(dir.get(), file, O_RDONLY);
      fd && IsOwnRegularFile(fd.get()))
    record = ReadSessionRecord(fd.get());
  // A record alone is not enough: the session it names must still be listening.
  if (!record || !SessionAlive(dir.get(), record->loggerHandle)) return std::nullopt;
  return record->loggerHandle;
}

std::string SessionSocketName(std::uint64_t loggerHandle) {
  char text[32];
  // The handle is printed as 16 zero-padded hex digits. The name is always 7 + 16 = 23 characters,
  // which fits the 32-byte buffer.
  std::snprintf(text, sizeof(text), "%s%016llx", kSocketPrefix,
                static_cast<unsigned long long>(loggerHandle));
  return text;
}

bool IsSessionSocketFileName(const std::string& name) { return name.rfind(kSocketPrefix, 0) == 0; }

UniqueFd ListenSessionSocket(std::uint64_t* loggerHandle) {
  const UniqueFd dir = OpenUserFolder();
  if (!dir) return {};
  // The lock is shared, so several sessions may bind at once. RemoveDeadSessionSockets takes it
  // exclusively, so it cannot probe a socket between its bind and its listen, when a connect would
  // be refused.
  const FileLock lock(dir.get(), LOCK_SH);  // see RemoveDeadSessionSockets
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd = NewSessionSocket();
    if (!fd) return {};
    const std::uint64_t handle = NewLoggerHandle();
    const std::string name = SessionSocketName(handle);
    sockaddr_un address;
    const socklen_t length = AddressInFolder(dir.get(), name, &address);
    // A bind fails when the name already exists, for instance on a handle that collides. Another
    // handle is then drawn, up to 8 times in all.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) continue;
    if (listen(fd.get(), SOMAXCONN) == 0) {
      *loggerHandle = handle;
      return fd;
    }
    // Without this unlink, the socket file of a socket that was bound but never listened would
    // stay behind.
    unlinkat(dir.get(), name.c_str(), 0);
  }
  return {};
}

void RemoveSessionSocket(std::uint64_t loggerHandle) {
  const UniqueFd dir = OpenUserFolder();
  if (dir) unlinkat(dir.get(), SessionSocketName(loggerHandle).c_str(), 0);
}

// A session holds the folder's lock from its bind until it listens, so a
// socket being made is left alone.
void RemoveDeadSessionSockets(int dir, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // With kNoWait the cleanup is skipped instead of making the caller wait while some session is
  // binding.
  const FileLock lock(dir, LOCK_EX, kNoWait);
  if (!lock.held()) return;  // left for the next time
  for (const std::string& name : names) {
    const UniqueFd probe = NewSessionSocket();
    // Only ECONNREFUSED, a socket file with no listener, marks a socket as dead. EAGAIN (alive
    // with a full queue) and EACCES (not this user's) leave the file in place.
    if (probe && ConnectInFolder(dir, name, probe.get()) == ECONNREFUSED)
      unlinkat(dir, name.c_str(), 0);
  }
}

UniqueFd ConnectToSession(std::uint64_t loggerHandle, int* error) {
  UniqueFd fd = NewSessionSocket();
  if (!fd) {
    *error = errno;
    return {};
  }
  FolderProblem problem;
  const UniqueFd dir = OpenUserFolder(&problem);
  if (!dir)
    *error = problem.Untrusted() || problem.error == 0 ? EACCES : problem.error;
  else
    *error = ConnectInFolder(dir.get(), SessionSocketName(loggerHandle), fd.get());
  return *error == 0 ? std::move(fd) : UniqueFd();
}

bool SessionAlive(std::uint64_t loggerHandle) {
  // NewLoggerHandle never gives 0, so a 0 handle cannot belong to a session.
  if (loggerHandle == 0) return false;
  const UniqueFd dir = OpenUserFolder();
  return dir && SessionAlive(dir.get(), loggerHandle);
}

bool SessionAlive(int dir, std::uint64_t loggerHandle) {
  if (loggerHandle == 0) return false;
  const UniqueFd probe = NewSessionSocket();
  if (!probe) return false;
  const int error = ConnectInFolder(dir, SessionSocketName(loggerHandle), probe.get());
  // A session with a full queue of connections is alive all the same.
  return error == 0 || error == EAGAIN;
}

bool PeerIsOwnUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  // SO_PEERCRED gives the credentials of the process at the other end of the connection.
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == geteuid();
}

}  // namespace etw

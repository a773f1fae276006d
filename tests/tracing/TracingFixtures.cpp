/*
 * Helpers of the tracing tests. PrivateTraceFolder points this process's tracing (through
 * SetUserFolderForTesting) and the programs it starts (through the environment variable) at a
 * fresh folder, and puts both back when destroyed. PrivateSession starts a session inside such a
 * folder and works out its socket file. ChildProcess forks a child that drops the parent's
 * sockets, may change user, and trades single bytes with the parent over a socket pair;
 * HoldConnections combines it with ConnectSocketFile to hold many connections to a socket on
 * command. The rest set and restore a descriptor limit, or measure descriptors and thread time.
 */
#include "tests/tracing/TracingFixtures.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "tests/support/TraceTestSupport.h"

namespace tracetest {

// Anything already at root is removed first. Only root is made here; <root>/etw is left to
// whatever uses the folder.
PrivateTraceFolder::PrivateTraceFolder(const std::string& tag, const std::filesystem::path& parent)
    : root_(parent / UniqueSessionName(tag)), folder_(root_ / "etw") {
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_);
  previousFolder_ = etw::SetUserFolderForTesting(folder_.string());
  // Kept as an optional, so a variable that was unset is unset again rather than set to empty.
  if (const char* previous = std::getenv(kTraceFolderVariable)) previousVariable_ = previous;
  setenv(kTraceFolderVariable, folder_.c_str(), 1);
}

// Undoes the constructor in reverse order, then removes the whole root.
PrivateTraceFolder::~PrivateTraceFolder() {
  if (previousVariable_)
    setenv(kTraceFolderVariable, previousVariable_->c_str(), 1);
  else
    unsetenv(kTraceFolderVariable);
  etw::SetUserFolderForTesting(previousFolder_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// place is declared before session, so the session starts inside the private folder, and it is
// stopped before the folder goes.
PrivateSession::PrivateSession(const std::string& tag)
    : place(tag), session(TraceSession::Start(UniqueSessionName(tag))) {
  // The socket file is named from the session's logger handle; it stays empty when the start
  // failed.
  if (session) socket = place.folder() / etw::SessionSocketName(session->LoggerHandle());
}

// A hard link needs the same file system as the socket, which holds because both are under root.
std::filesystem::path OpenPathTo(const PrivateTraceFolder& place,
                                 const std::filesystem::path& socket) {
  namespace fs = std::filesystem;
  const fs::path open = place.root() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const fs::path path = open / socket.filename();
  fs::create_hard_link(socket, path);
  // A hard link shares the socket's inode, so opening the link to all opens the socket file itself
  // to all.
  fs::permissions(path, fs::perms::all);
  return path;
}

int ConnectSocketFile(const std::string& path) {
  // Non-blocking, so a connect to a listener whose queue is full fails with EAGAIN instead of
  // waiting.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit sun_path together with its terminating null, which the memcpy copies too.
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Up to 10000 tries 1 ms apart, so roughly 10 s at least; any error other than EAGAIN ends the
  // tries at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
    if (errno != EAGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // close may change errno, so the connect's error is saved across it.
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

KilledAtEnd::~KilledAtEnd() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// spare + 1 descriptors are opened and closed again. The last one's number N is the (spare + 1)-th
// free number, and a soft limit of N allows just the spare free numbers below it. With 0 to 4 open
// and spare 2, the numbers 5, 6 and 7 are opened, the limit becomes 7, and 5 and 6 remain usable.
DescriptorLimit::DescriptorLimit(int spare) {
  getrlimit(RLIMIT_NOFILE, &saved_);
  // New descriptors take the lowest free numbers: the limit goes just above
  // the spare-th of them.
  std::vector<int> free;
  for (int i = 0; i <= spare; ++i) free.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  for (int fd : free) close(fd);
  // When the last open failed, the limit is left as it was.
  if (free.back() < 0) return;
  rlimit lowered = saved_;
  lowered.rlim_cur = static_cast<rlim_t>(free.back());
  setrlimit(RLIMIT_NOFILE, &lowered);
}

DescriptorLimit::~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

int OpenDescriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

ChildProcess::ChildProcess(uid_t uid, const std::function<int(ChildProcess&)>& body) {
  // A socket pair rather than pipes: a send to a child that has gone fails
  // instead of ending this process with SIGPIPE.
  int ends[2];
  // Without a socket pair no child is made: pid_ and end_ stay -1, Send and Receive fail, and Wait
  // returns -1.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  const bool child = pid_ == 0;
  close(ends[child ? 0 : 1]);
  end_ = ends[child ? 1 : 0];
  if (!child) return;
  // The parent's sockets (its sessions' connections, its other children's
  // ends) are not the child's: a connection that the parent closes must close.
  for (int fd = 3; fd < 4096; ++fd) {
    struct stat st {};
    if (fd != end_ && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) close(fd);
  }
  // Groups first, then group, then user: once the user has changed there is no right left to
  // change the others. The last check confirms the change held.
  if (uid != geteuid() &&
      (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || geteuid() != uid))
    _exit(kCannotChangeUser);
  // It dies with the thread that made it, however that ends (asked for after
  // the change of user, which clears it), and never goes on into the code of
  // the test around it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(kCannotChangeUser);
  try {
    // _exit, so the child never returns into the test and runs no exit handlers or destructors of
    // objects copied from the parent.
    _exit(body(*this));
  } catch (...) {
    _exit(kBodyThrew);
  }
}

ChildProcess::~ChildProcess() {
  // Killed before its end closes: a child that saw it close would go on.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaped, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  if (end_ >= 0) close(end_);
}

// MSG_NOSIGNAL: a send to a closed end returns an error instead of raising SIGPIPE.
bool ChildProcess::Send(char byte) { return end_ >= 0 && send(end_, &byte, 1, MSG_NOSIGNAL) == 1; }

std::optional<char> ChildProcess::Receive(std::chrono::milliseconds timeout) {
  pollfd ready{end_, POLLIN, 0};
  char byte = 0;
  // A read of 0 bytes (the other end has closed) counts as gone, like a timeout.
  if (end_ < 0 || poll(&ready, 1, static_cast<int>(timeout.count())) != 1 ||
      read(end_, &byte, 1) != 1)
    return std::nullopt;
  return byte;
}

// Checks every 5 ms. pid_ becomes -1 once the child is reaped, so the destructor never kills a pid
// that may now belong to another process.
int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<ChildProcess> HoldConnections(uid_t uid, const std::string& path, int count,
                                              int queued) {
  return std::make_unique<ChildProcess>(uid, [=](ChildProcess& self) {
    rlimit room{};
    getrlimit(RLIMIT_NOFILE, &room);
    // The soft limit rises to count + 64, capped by the hard limit, leaving room for the
    // connections beside the descriptors the child already has.
    room.rlim_cur = std::max<rlim_t>(room.rlim_cur, std::min<rlim_t>(room.rlim_max, count + 64));
    setrlimit(RLIMIT_NOFILE, &room);
    if (self.Receive() != 'g') return 1;
    std::vector<int> connections;
    for (int i = 0; i < count; ++i) {
      // 'q' goes just before the connection of index queued, that is once queued connections are
      // made: with queued 3 it follows the third. The default -1 never matches.
      if (i == queued) self.Send('q');
      connections.push_back(ConnectSocketFile(path));
      if (connections.back() < 0) return 2;
    }
    // Byte value 1, not '1'. The hold then ends on any byte, on the parent's end closing, or after
    // 120 s, and the connections close as the child exits.
    self.Send(1);
    self.Receive(std::chrono::seconds(120));
    return 0;
  });
}

}  // namespace tracetest

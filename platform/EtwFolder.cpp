// Event tracing stand-in: this user's tracing folder and the locks of its
// files.
#include "platform/EtwFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "platform/RetryOnInterrupt.h"

namespace etw {
namespace {

using tovel::UniqueFd;

// Where the login manager makes each user's runtime folder, <root>/<uid>.
constexpr char kRuntimeRoot[] = "/run/user";
// The tracing folder's name in a runtime folder.
constexpr char kRuntimeFolderName[] = "tovel-etw";
// The tracing folder of a user without a runtime folder: the prefix and the uid.
constexpr char kSharedMemoryFolderPrefix[] = "/dev/shm/tovel-etw-";

// A test's folder, or "". Made on first use, so that a test program may set
// it from a static initialiser of its own.
struct TestFolder {
  std::mutex lock;
  std::string path;
};
TestFolder& TheTestFolder() {
  static TestFolder* folder = new TestFolder;
  return *folder;
}

// A folder (not a link) of owner that no one else may write.
bool IsFolderOnlyOwnerWrites(const std::string& path, uid_t owner) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string UserFolderPathFor(uid_t uid, const std::string& runtimeRoot) {
  const std::string runtime = runtimeRoot + "/" + std::to_string(uid);
  if (IsFolderOnlyOwnerWrites(runtimeRoot, 0) && IsFolderOnlyOwnerWrites(runtime, uid))
    return runtime + "/" + kRuntimeFolderName;
  return kSharedMemoryFolderPrefix + std::to_string(uid);
}

std::string UserFolderPath() {
  {
    TestFolder& test = TheTestFolder();
    std::lock_guard lock(test.lock);
    if (!test.path.empty()) return test.path;
  }
  return UserFolderPathFor(geteuid(), kRuntimeRoot);
}

std::string SetUserFolderForTesting(const std::string& path) {
  TestFolder& test = TheTestFolder();
  std::lock_guard lock(test.lock);
  return std::exchange(test.path, path);
}

UniqueFd OpenPrivateFolder(const std::string& path, FolderProblem* problem) {
  FolderProblem unused;
  if (problem == nullptr) problem = &unused;
  using Kind = FolderProblem::Kind;
  *problem = {};
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *problem = {Kind::CannotOpen, errno};
    return {};
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    const int error = errno;
    if (lstat(path.c_str(), &st) != 0)
      *problem = {Kind::CannotOpen, error};
    else if (S_ISLNK(st.st_mode))
      problem->kind = Kind::Link;
    else if (!S_ISDIR(st.st_mode))
      problem->kind = Kind::NotAFolder;
    else
      *problem = {Kind::CannotOpen, error};
    return {};
  }
  if (fstat(fd.get(), &st) != 0) {
    *problem = {Kind::CannotOpen, errno};
    return {};
  }
  if (st.st_uid != geteuid()) {
    *problem = {Kind::OtherOwner, 0, st.st_uid};
    return {};
  }
  if ((st.st_mode & 0777) != 0700 && fchmod(fd.get(), 0700) != 0) {
    *problem = {Kind::CannotMakePrivate, errno};
    return {};
  }
  return fd;
}

UniqueFd OpenUserFolder(FolderProblem* problem) {
  return OpenPrivateFolder(UserFolderPath(), problem);
}

UniqueFd OpenInFolderAt(int dir, const std::string& name, int flags) {
  return UniqueFd(openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
}

UniqueFd OpenInFolder(const std::string& name, int flags, bool* refused) {
  FolderProblem problem;
  const UniqueFd dir = OpenUserFolder(&problem);
  if (!dir) {
    if (refused != nullptr) *refused = problem.Untrusted();
    return {};
  }
  UniqueFd file = OpenInFolderAt(dir.get(), name, flags);
  struct stat st {};
  if (!file && refused != nullptr)
    *refused = fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               !S_ISLNK(st.st_mode) && st.st_uid != geteuid();
  return file;
}

bool IsOwnRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

bool IsLinked(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

namespace {

// Takes a file lock (flock) when it can be had within patience; false when
// another holds it that long, or it cannot be taken at all.
bool LockWithin(int fd, int operation, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (tovel::RetryOnInterrupt([&] { return flock(fd, operation | LOCK_NB); }) == 0) return true;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
}

}  // namespace

FileLock::FileLock(int fd, int operation, std::chrono::milliseconds patience)
    : fd_(fd), held_(LockWithin(fd, operation, patience)) {}

FileLock::~FileLock() {
  if (held_) flock(fd_, LOCK_UN);
}

LockedFile::LockedFile(const std::string& name, bool create) : dir_(OpenUserFolder()), name_(name) {
  if (!dir_) return;
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd = OpenInFolderAt(dir_.get(), name, O_RDWR | (create ? O_CREAT : 0));
    if (!fd) return;
    if (!LockWithin(fd.get(), LOCK_EX, kLockPatience)) {
      busy_ = errno == EWOULDBLOCK;
      return;
    }
    if (!IsOwnRegularFile(fd.get())) return;
    if (IsLinked(fd.get())) {
      fd_ = std::move(fd);
      return;
    }
    // removed by a clean-up before the lock was had: again
  }
}

void LockedFile::Remove() const {
  if (fd_) unlinkat(dir_.get(), name_.c_str(), 0);
}

}  // namespace etw

// Event tracing stand-in: this user's tracing folder and the locks of its
// files (private).
//
// Each user has a folder of their own (mode 0700), holding the control
// blocks, session records and session sockets: "tovel-etw" in the user's
// runtime folder "/run/user/<uid>", where no other user can make anything,
// or "/dev/shm/tovel-etw-<uid>" where the user has no runtime folder. A
// folder or file there that is a symbolic link, or that another user owns,
// is never trusted: tracing then stays off for that user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/UniqueFd.h"

namespace etw {

// The tracing folder of user uid: "<runtimeRoot>/<uid>/tovel-etw" when that
// runtime folder is the user's (a folder, not a link, of uid, that no one
// else may write, in a root that root owns and no one else may write), else
// "/dev/shm/tovel-etw-<uid>". Chosen by the uid and the files alone, so that
// every process of a user (a host a browser started, a consumer started
// from a terminal) agrees on it.
std::string UserFolderPathFor(uid_t uid, const std::string& runtimeRoot);

// This user's folder of control blocks, session records and sockets.
std::string UserFolderPath();
// Test seam: a folder used in place of this user's ("" restores it); returns
// the folder set before ("" for none). A test program may call this from a
// static initialiser to set the folder for the whole program: nothing reads
// it before main.
std::string SetUserFolderForTesting(const std::string& path);

// Why a folder cannot be used for tracing.
struct FolderProblem {
  enum class Kind { None, CannotOpen, Link, NotAFolder, OtherOwner, CannotMakePrivate };
  Kind kind = Kind::None;
  int error = 0;    // the errno of CannotOpen and CannotMakePrivate
  uid_t owner = 0;  // the owner of OtherOwner
  // A link, a folder of another user or something else than a folder: never
  // used, as opposed to a folder that only cannot be had now.
  bool Untrusted() const {
    return kind == Kind::Link || kind == Kind::NotAFolder || kind == Kind::OtherOwner;
  }
};
// Opens the folder at path as a directory descriptor, making it (mode 0700)
// when it is missing. None when it is a symbolic link, not a folder, or owned
// by another user; a folder of this user that others may enter is made
// private first. *problem (when given) says what kept it from being used.
tovel::UniqueFd OpenPrivateFolder(const std::string& path, FolderProblem* problem = nullptr);
// The same for this user's folder.
tovel::UniqueFd OpenUserFolder(FolderProblem* problem = nullptr);

// Opens the file name of the folder open as dir, never through a symbolic
// link and without blocking (mode 0600 when O_CREAT makes it).
tovel::UniqueFd OpenInFolderAt(int dir, const std::string& name, int flags);
// Opens a file of this user's folder; none when the folder or file cannot be
// had. *refused (when given) is set when the folder is never to be used, or
// the name is another user's that could not be opened. A symbolic link is
// never followed, but not refused: the user may remove it.
tovel::UniqueFd OpenInFolder(const std::string& name, int flags, bool* refused = nullptr);

// True for a regular file of this user.
bool IsOwnRegularFile(int fd);
// False once the open file has been removed from the folder.
bool IsLinked(int fd);

// How long a lock of the folder's files is waited for at most: a process
// that stops or hangs while holding one must not stall the others.
constexpr std::chrono::milliseconds kLockPatience{1000};
// A lock tried once, never waited for.
constexpr std::chrono::milliseconds kNoWait{0};

// Holds a file lock (flock) for its scope, when it can be had within
// patience (tried once when that is zero).
class FileLock {
 public:
  FileLock(int fd, int operation, std::chrono::milliseconds patience = kLockPatience);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// A file of this user's folder, opened and locked (exclusively) for the
// object's life. A file that is removed between the open and the lock is
// opened anew. fd() is -1 when the file cannot be had, when it is not a
// regular file of this user, or when another process holds its lock longer
// than kLockPatience (busy()).
class LockedFile {
 public:
  LockedFile(const std::string& name, bool create);
  int fd() const { return fd_.get(); }
  // The folder it was opened in.
  int dir() const { return dir_.get(); }
  bool busy() const { return busy_; }
  // Unlinks the file (its lock is still held).
  void Remove() const;

 private:
  tovel::UniqueFd dir_;
  tovel::UniqueFd fd_;  // closing it releases the lock
  std::string name_;
  bool busy_ = false;
};

}  // namespace etw

/*
 * Fixtures for the tracing tests: random GUIDs and nonzero logger handles from getrandom, raw
 * bytes of control blocks and wire records built from the etw structs, and three helpers that run
 * work in a child process or a mount. ForeignListener has a child of kOtherUser make a listening
 * socket and hard-links it into this user's folder under a logger handle's socket name. LockHolder
 * drives a child of this user over one-byte messages: 'h' to hold, 'l' once locked, any byte to
 * let go, 'r' once released, any non-'h' byte to quit. SmallFileSystem mounts a 64k tmpfs that can
 * be filled.
 */
#include "tests/tracing/EtwFixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"
#include "platform/EtwWire.h"

namespace tracetest {

namespace fs = std::filesystem;

GUID RandomGuid() {
  GUID guid{};
  // Retries until getrandom fills the whole GUID; a short read or an error loops again.
  while (getrandom(&guid, sizeof(guid), 0) != static_cast<ssize_t>(sizeof(guid))) {
  }
  return guid;
}

std::uint64_t RandomLoggerHandle() {
  std::uint64_t handle = 0;
  // A zero from getrandom and a failed read both loop, so 0 is never returned.
  while (handle == 0)
    if (getrandom(&handle, sizeof(handle), 0) != static_cast<ssize_t>(sizeof(handle))) handle = 0;
  return handle;
}

std::string BlockBytes(const RawControlBlock& block) {
  return std::string(reinterpret_cast<const char*>(&block), sizeof(block));
}

void WriteControlFile(const GUID& guid, const void* data, std::size_t size, mode_t mode) {
  ASSERT_TRUE(etw::OpenUserFolder()) << "no tracing folder";
  const std::string path = ControlBlockPath(guid);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  // open applies mode only when it creates the file, and the umask filters it; fchmod sets the
  // mode exactly, on an existing file too.
  ASSERT_EQ(fchmod(fd, mode), 0);  // whatever the umask
  ASSERT_EQ(write(fd, data, size), static_cast<ssize_t>(size));
  close(fd);
}

// A wire record as a sender sends it: one narrow text, this process's pid.
std::vector<std::uint8_t> WireRecord(const std::string& text, const GUID& series) {
  etw::WireHeader header{};
  header.series = series;
  header.magic = etw::kWireMagic;
  header.kind = static_cast<std::uint16_t>(etw::WireKind::Message);
  header.fieldCount = 1;
  header.messageFlags = 0x2B;
  header.number = 10;
  header.sequence = 1;
  header.processId = static_cast<std::uint32_t>(getpid());
  header.threadId = static_cast<std::uint32_t>(gettid());
  const std::uint32_t length = static_cast<std::uint32_t>(text.size() + 1);
  // The length counts the terminator, and the zero-filled vector supplies that byte after the
  // copied text. The layout is header, 32-bit length, text, 0, so "hi" takes sizeof(header)+4+3
  // bytes.
  std::vector<std::uint8_t> bytes(sizeof(header) + sizeof(length) + length, 0);
  std::memcpy(bytes.data(), &header, sizeof(header));
  std::memcpy(bytes.data() + sizeof(header), &length, sizeof(length));
  std::memcpy(bytes.data() + sizeof(header) + sizeof(length), text.data(), text.size());
  return bytes;
}

ForeignListener::ForeignListener(const PrivateTraceFolder& place, std::uint64_t loggerHandle,
                                 bool handedOver)
    : placed_(place.folder() / etw::SessionSocketName(loggerHandle)) {
  // The child makes its socket in a folder open to everyone, because kOtherUser must be able to
  // create it there; this user then links it into place.
  const fs::path open = place.root() / "foreign";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const std::string made = (open / UniqueSessionName("listener")).string();
  child_ = std::make_unique<ChildProcess>(kOtherUser, [made, handedOver](ChildProcess& self) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", made.c_str());
    const bool ok = fd >= 0 &&
                    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    listen(fd, handedOver ? 64 : 0) == 0 &&
                    (handedOver || ConnectSocketFile(made) >= 0);  // fills a queue of one
    self.Send(ok ? 1 : 0);
    // Keeps the socket alive until the destructor sends a byte or 120 seconds pass.
    self.Receive(std::chrono::seconds(120));
    return 0;
  });
  std::error_code ignored;
  // Whatever lies at the logger handle's socket name is removed first, so that link can create the
  // name.
  fs::remove(placed_, ignored);
  // Being ready needs the child's 1 and a hard link to the same socket. When handed over, it also
  // needs this user as owner, which chown on the link sets on the shared inode.
  ready_ = child_->Receive() == 1 && link(made.c_str(), placed_.c_str()) == 0 &&
           (!handedOver || chown(placed_.c_str(), geteuid(), getegid()) == 0);
}

ForeignListener::~ForeignListener() {
  // Any byte ends the child's wait; Wait reaps the child before the link is removed.
  child_->Send(0);
  child_->Wait();
  std::error_code ignored;
  fs::remove(placed_, ignored);
}

SmallFileSystem::SmallFileSystem() : path_(fs::temp_directory_path() / UniqueSessionName("small")) {
  fs::create_directories(path_);
  // Mounting needs privilege; when it fails, mounted_ stays false, path_ is a plain directory, and
  // the tests that need it skip.
  mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts even while files there are still open, so remove_all then works on the
  // bare directory.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool SmallFileSystem::Fill() const {
  std::ofstream filler(path_ / "filler", std::ios::binary);
  const std::string page(4096, 'f');
  // Writes up to 1000 pages of 4096 bytes and flushes each one, so a full file system fails the
  // stream at once; 64k fills long before 1000 pages.
  for (int i = 0; i < 1000 && filler; ++i) filler.write(page.data(), page.size()) << std::flush;
  // True only if some write failed for lack of room.
  return !filler;
}

void SmallFileSystem::Free() const { fs::remove(path_ / "filler"); }

LockHolder::LockHolder(const std::string& path, std::chrono::milliseconds patience)
    : child_(geteuid(), [path, patience](ChildProcess& self) {
        // Each 'h' starts one hold; any other byte received ends the child with 0.
        while (self.Receive(std::chrono::seconds(120)) == 'h') {
          const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
          self.Send('l');
          self.Receive(patience);  // told to let go, or long enough
          close(fd);
          // 'r' is sent both when the child is told to let go and when patience runs out;
          // StillHolding reads it to notice a release by the child itself.
          self.Send('r');
        }
        return 0;
      }) {}

LockHolder::~LockHolder() {
  Release();
  child_.Send('q');
  child_.Wait();
}

bool LockHolder::Hold() {
  // holding_ becomes true only when the child replies 'l', after flock succeeded; a failed open or
  // flock makes the child exit instead.
  holding_ = child_.Send('h') && child_.Receive() == 'l';
  return holding_;
}

bool LockHolder::StillHolding() {
  // Polls without waiting for an unasked 'r', which means patience passed and the child let go by
  // itself.
  if (holding_ && child_.Receive(std::chrono::milliseconds(0)) == 'r') holding_ = false;
  return holding_;
}

void LockHolder::Release() {
  // Does nothing if the lock was never held or is already gone, so Release and the destructor may
  // both call it.
  if (!StillHolding()) return;
  child_.Send('x');
  // Waits for the child's 'r', so the lock is dropped by the time Release returns.
  child_.Receive();
  holding_ = false;
}

}  // namespace tracetest

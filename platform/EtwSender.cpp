// Event tracing stand-in: a provider's connection to its session, and the
// send.
#include "platform/EtwSender.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

#include "platform/EtwSessionFiles.h"
#include "platform/RetryOnInterrupt.h"
#include "platform/UniqueFd.h"

namespace etw {
namespace {

using tovel::UniqueFd;

// This process's connection to the session it sends to. Each send holds
// the connection it uses, so a connection that a session change replaces is
// closed once its last send is done, never under one. One that its session
// dropped is made anew in place (Reconnect).
struct Connection {
  Connection(std::uint64_t handle, UniqueFd socket) : loggerHandle(handle), fd(std::move(socket)) {}
  std::uint64_t loggerHandle;
  UniqueFd fd;
  std::atomic<bool> broken{false};
};
using SharedConnection = std::shared_ptr<Connection>;

// Never destroyed: a thread may still send while the process exits.
std::atomic<SharedConnection>& CurrentConnection() {
  static auto* current = new std::atomic<SharedConnection>;
  return *current;
}

// The logger handle whose session is known to be gone (or to belong to
// another user). Handles are never reused, so sends to it fail at once
// instead of trying to connect on every trace point.
std::atomic<std::uint64_t> g_deadLogger{0};

// A new connection to the session of loggerHandle; none when there is no
// such session.
UniqueFd NewConnection(std::uint64_t loggerHandle) {
  if (loggerHandle == g_deadLogger.load(std::memory_order_relaxed)) return {};
  int error = 0;
  UniqueFd fd = ConnectToSession(loggerHandle, &error);
  if (!fd) {
    if (error == ECONNREFUSED || error == ENOENT || error == EACCES)
      g_deadLogger.store(loggerHandle);
    return {};
  }
  int size = 4 << 20;  // room for bursts; the kernel caps it
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return fd;
}

SharedConnection Connect(std::uint64_t loggerHandle) {
  UniqueFd fd = NewConnection(loggerHandle);
  return fd ? std::make_shared<Connection>(loggerHandle, std::move(fd)) : nullptr;
}

// Gives a broken connection a new socket under its descriptor number: a
// send of another thread goes through the old socket or the new, never to
// another file, and a session that drops connections costs no descriptor.
bool Reconnect(Connection& connection) {
  const UniqueFd fresh = NewConnection(connection.loggerHandle);
  if (!fresh || dup3(fresh.get(), connection.fd.get(), O_CLOEXEC) < 0) return false;
  connection.broken.store(false);
  return true;
}

// The connection to the session of loggerHandle, made when needed; null when
// there is no such session.
SharedConnection ConnectionTo(std::uint64_t loggerHandle) {
  std::atomic<SharedConnection>& slot = CurrentConnection();
  SharedConnection current = slot.load();
  if (current != nullptr && current->loggerHandle == loggerHandle)
    return !current->broken.load() || Reconnect(*current) ? current : nullptr;
  SharedConnection fresh = Connect(loggerHandle);
  if (fresh == nullptr) return nullptr;
  // The replaced connection closes with the last send that holds it. When
  // another thread replaced it first, fresh serves this send alone.
  slot.compare_exchange_strong(current, fresh);
  return fresh;
}

}  // namespace

ULONG SendRecord(std::uint64_t loggerHandle, const WireParts& record) {
  const SharedConnection connection = ConnectionTo(loggerHandle);
  if (connection == nullptr) return ERROR_WMI_INSTANCE_NOT_FOUND;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(record.parts);
  message.msg_iovlen = record.count;
  const ssize_t sent = tovel::RetryOnInterrupt(
      [&] { return sendmsg(connection->fd.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (sent >= 0) return ERROR_SUCCESS;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return ERROR_NOT_ENOUGH_MEMORY;
  if (errno == EMSGSIZE) return ERROR_INSUFFICIENT_BUFFER;
  connection->broken.store(true);  // the session has gone, or has dropped this connection
  return ERROR_WMI_INSTANCE_NOT_FOUND;
}

}  // namespace etw

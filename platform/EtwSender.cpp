// Event tracing stand-in: a provider's connection to its session, and the
// send.
#include "platform/EtwSender.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/EtwSessionFiles.h"
#include "platform/RetryOnInterrupt.h"
#include "platform/UniqueFd.h"

namespace etw {
namespace {

using tovel::UniqueFd;

// This process's connection to the session it sends to. A connection that
// is replaced may still be in use by another thread's send, so it is never
// closed; it is kept on the retired list (there is one per session change).
// One that its session dropped is made anew in place (Reconnect).
struct Connection {
  std::uint64_t loggerHandle;
  int fd;
  std::atomic<bool> broken{false};
  Connection* next = nullptr;
};
std::atomic<Connection*> g_connection{nullptr};
std::atomic<Connection*> g_retired{nullptr};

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

Connection* Connect(std::uint64_t loggerHandle) {
  UniqueFd fd = NewConnection(loggerHandle);
  return fd ? new Connection{loggerHandle, fd.release()} : nullptr;
}

// Gives a broken connection a new socket under its descriptor number: a
// send of another thread goes through the old socket or the new, never to
// another file, and a session that drops connections costs no descriptor.
bool Reconnect(Connection* connection) {
  const UniqueFd fresh = NewConnection(connection->loggerHandle);
  if (!fresh || dup3(fresh.get(), connection->fd, O_CLOEXEC) < 0) return false;
  connection->broken.store(false);
  return true;
}

void Retire(Connection* connection) {
  connection->next = g_retired.load(std::memory_order_relaxed);
  while (
      !g_retired.compare_exchange_weak(connection->next, connection, std::memory_order_release)) {
  }
}

// The connection to the session of loggerHandle, made when needed; null when
// there is no such session.
Connection* ConnectionTo(std::uint64_t loggerHandle) {
  Connection* current = g_connection.load(std::memory_order_acquire);
  if (current != nullptr && current->loggerHandle == loggerHandle)
    return !current->broken.load() || Reconnect(current) ? current : nullptr;
  Connection* fresh = Connect(loggerHandle);
  if (fresh == nullptr) return nullptr;
  if (g_connection.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
    if (current != nullptr) Retire(current);
    return fresh;
  }
  Retire(fresh);  // another thread replaced it first
  return current != nullptr && current->loggerHandle == loggerHandle ? current : nullptr;
}

}  // namespace

ULONG SendRecord(std::uint64_t loggerHandle, const WireParts& record) {
  Connection* connection = ConnectionTo(loggerHandle);
  if (connection == nullptr) return ERROR_WMI_INSTANCE_NOT_FOUND;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(record.parts);
  message.msg_iovlen = record.count;
  const ssize_t sent = tovel::RetryOnInterrupt(
      [&] { return sendmsg(connection->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (sent >= 0) return ERROR_SUCCESS;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return ERROR_NOT_ENOUGH_MEMORY;
  if (errno == EMSGSIZE) return ERROR_INSUFFICIENT_BUFFER;
  connection->broken.store(true);  // the session has gone, or has dropped this connection
  return ERROR_WMI_INSTANCE_NOT_FOUND;
}

}  // namespace etw

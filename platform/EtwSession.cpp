// Event tracing stand-in: trace sessions.
#include "platform/EtwSession.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <span>
#include <utility>

#include "platform/EtwCleanup.h"
#include "platform/EtwControlBlock.h"
#include "platform/EtwSessionFiles.h"
#include "platform/EtwWire.h"
#include "platform/RetryOnInterrupt.h"
#include "platform/UniqueFd.h"

std::unique_ptr<TraceSession> TraceSession::Start(const std::string& name, DWORD* error) {
  DWORD ignored;
  if (error == nullptr) error = &ignored;
  std::string file = etw::SessionRecordName(name);
  if (file.empty()) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  etw::RemoveStaleFiles();
  std::uint64_t loggerHandle = 0;
  tovel::UniqueFd listener = etw::ListenSessionSocket(&loggerHandle);
  if (!listener) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  tovel::UniqueFd readyList(epoll_create1(EPOLL_CLOEXEC));
  if (!readyList) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    etw::RemoveSessionSocket(loggerHandle);
    return nullptr;
  }
  *error = etw::ClaimSessionRecord(file, loggerHandle);
  if (*error != ERROR_SUCCESS) {
    etw::RemoveSessionSocket(loggerHandle);
    return nullptr;
  }
  return std::unique_ptr<TraceSession>(
      new TraceSession(name, loggerHandle, std::move(listener), std::move(readyList), file));
}

TraceSession::TraceSession(std::string name, TRACEHANDLE loggerHandle, tovel::UniqueFd listener,
                           tovel::UniqueFd readyList, std::string recordFile)
    : name_(std::move(name)),
      loggerHandle_(loggerHandle),
      listener_(std::move(listener)),
      readyList_(std::move(readyList)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(etw::kMaxDatagram + 1)),
      recordFile_(std::move(recordFile)) {}

TraceSession::~TraceSession() {
  for (const auto& [text, guid] : enabled_) {
    if (auto mapping = etw::ControlBlockMapping::Open(guid))
      mapping->WriteIfLogger(loggerHandle_, etw::ControlState{});
  }
  etw::ReleaseSessionRecord(recordFile_, loggerHandle_);
  etw::RemoveSessionSocket(loggerHandle_);
}

DWORD TraceSession::EnableProvider(const GUID& controlGuid, ULONG enableFlags, UCHAR enableLevel) {
  auto mapping = etw::ControlBlockMapping::Open(controlGuid);
  if (!mapping) return ERROR_ACCESS_DENIED;
  if (!mapping->Write(etw::ControlState{loggerHandle_, enableFlags, enableLevel}))
    return ERROR_ACCESS_DENIED;
  enabled_[FormatGuid(controlGuid)] = controlGuid;
  return ERROR_SUCCESS;
}

DWORD TraceSession::DisableProvider(const GUID& controlGuid) {
  auto mapping = etw::ControlBlockMapping::Open(controlGuid);
  if (!mapping) return ERROR_ACCESS_DENIED;
  mapping->WriteIfLogger(loggerHandle_, etw::ControlState{});
  enabled_.erase(FormatGuid(controlGuid));
  return ERROR_SUCCESS;
}

std::optional<TraceRecord> TraceSession::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (bool first = true;; first = false) {
    if (!received_.empty()) {
      TraceRecord record = std::move(received_.front());
      received_.pop_front();
      return record;
    }
    if (!first && Clock::now() >= deadline) return std::nullopt;
    if (!AwaitRecords(deadline)) return std::nullopt;
  }
}

bool TraceSession::AwaitRecords(Clock::time_point deadline) {
  // The listener is left out of the ready list while it rests.
  const bool resting = Clock::now() < acceptAfter_;
  if (resting && listening_)
    listening_ = epoll_ctl(readyList_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr) != 0;
  if (!resting && !listening_) listening_ = WatchForInput(listener_.get(), kListenerId);
  epoll_event events[64];
  const int ready = tovel::RetryOnInterrupt([&] {
    const auto until = resting ? std::min(deadline, acceptAfter_) : deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    return epoll_wait(readyList_.get(), events, std::size(events),
                      static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
  });
  if (ready < 0) return false;
  const auto readyOnes = std::span(events, static_cast<std::size_t>(ready));
  const bool accept = std::ranges::any_of(
      readyOnes, [](const epoll_event& event) { return event.data.u64 == kListenerId; });
  // Each ready peer gets an equal share of the queue, so that all are read
  // in turn.
  const std::size_t share =
      kMaxQueued / std::max<std::size_t>(readyOnes.size() - (accept ? 1 : 0), 1);
  for (const epoll_event& event : readyOnes) {
    // Peers are in the order of their ids; the listener's matches none.
    const std::uint64_t id = event.data.u64;
    auto peer =
        std::lower_bound(peers_.begin(), peers_.end(), id,
                         [](const Peer& candidate, std::uint64_t id) { return candidate.id < id; });
    if (peer != peers_.end() && peer->id == id) ReadPeer(*peer, share);
  }
  std::erase_if(peers_, [](const Peer& peer) { return !peer.fd; });
  if (accept) AcceptPeers();
  return true;
}

void TraceSession::ReadPeer(Peer& peer, std::size_t most) {
  bool heard = false;
  // Datagrams that are no record count too: a sender that never lets the
  // connection run dry holds no wait past its time.
  for (std::size_t read = 0; read < most && received_.size() < kMaxQueued; ++read) {
    const ssize_t n = tovel::RetryOnInterrupt(
        [&] { return recv(peer.fd.get(), buffer_.get(), etw::kMaxDatagram + 1, MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {  // the sender has gone
      lost_.ForgetSource(peer.id);
      ClosePeer(peer);
      break;
    }
    // Anything that is not a record is skipped.
    auto decoded = DecodeTraceRecord(buffer_.get(), static_cast<std::size_t>(n));
    if (!decoded) continue;
    if (decoded->messageFlags & TRACE_MESSAGE_SYSTEMINFO)
      decoded->lostBefore = lost_.Count(decoded->processId, decoded->sequence, peer.id);
    received_.push_back(std::move(*decoded));
    heard = true;
  }
  if (heard) {
    peer.heard = true;
    peer.since = Clock::now();
  }
}

void TraceSession::ClosePeer(Peer& peer) {
  // A copy of the descriptor in a forked child would keep it in the list.
  epoll_ctl(readyList_.get(), EPOLL_CTL_DEL, peer.fd.get(), nullptr);
  peer.fd.reset();
}

bool TraceSession::WatchForInput(int fd, std::uint64_t id) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  return epoll_ctl(readyList_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void TraceSession::AcceptPeers() {
  // How long the listener rests when no connection can be taken at all.
  constexpr auto kRest = std::chrono::milliseconds(100);
  for (;;) {
    const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory, which is said whether or not a
      // connection waits: room is made from the peers for one that waits,
      // and when there are none the listener rests rather than spins.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (poll(&waiting, 1, 0) == 0) return;
        if (DropOnePeer()) continue;
      }
      acceptAfter_ = Clock::now() + kRest;
      return;
    }
    tovel::UniqueFd peer(fd);
    if (!etw::PeerIsOwnUser(fd)) continue;  // another user's: closed unread
    if (peers_.size() >= kMaxPeers) DropOnePeer();
    if (!WatchForInput(fd, nextPeerId_)) continue;  // out of memory: closed unread
    peers_.push_back({std::move(peer), nextPeerId_++, false, Clock::now()});
  }
}

bool TraceSession::DropOnePeer() {
  if (peers_.empty()) return false;
  // The oldest connection that has not sent a record and has none waiting
  // (or has gone); else the one that has been quiet longest.
  auto drop = std::find_if(peers_.begin(), peers_.end(), [](const Peer& peer) {
    char byte;
    return !peer.heard && recv(peer.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  });
  if (drop == peers_.end())
    drop = std::min_element(peers_.begin(), peers_.end(),
                            [](const Peer& a, const Peer& b) { return a.since < b.since; });
  ClosePeer(*drop);
  peers_.erase(drop);
  return true;
}

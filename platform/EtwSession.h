// Event tracing stand-in: the consumer side.
//
// A TraceSession is a named session with a 64-bit logger handle. It enables
// the providers of its user (in any process) with a flag word and a level,
// and receives their messages in the order each sender sent them. Only
// processes of its own user reach it. It keeps a bounded number of their
// connections and makes room by dropping one that has never sent a message
// and has none waiting, else the one that has been quiet longest.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwLostRecords.h"
#include "platform/EtwRecord.h"
#include "platform/UniqueFd.h"

class TraceSession {
 public:
  // Starts a session named name ([A-Za-z0-9._-], at most 64 characters).
  // Null with *error set: ERROR_ALREADY_EXISTS when a live session has the
  // name, ERROR_INVALID_PARAMETER for a bad name, ERROR_SHARING_VIOLATION
  // when another process holds the lock of the name's record for over a
  // second, ERROR_ACCESS_DENIED when the session's record or socket cannot
  // be made. No lock is waited for longer.
  static std::unique_ptr<TraceSession> Start(const std::string& name, DWORD* error = nullptr);
  // Disables the providers that this session still enables and ends it.
  ~TraceSession();
  TraceSession(const TraceSession&) = delete;
  TraceSession& operator=(const TraceSession&) = delete;

  const std::string& Name() const { return name_; }
  TRACEHANDLE LoggerHandle() const { return loggerHandle_; }

  // Enables the provider of controlGuid for this session (taking it from any
  // other session) or changes its flags and level. ERROR_SUCCESS or
  // ERROR_ACCESS_DENIED.
  DWORD EnableProvider(const GUID& controlGuid, ULONG enableFlags, UCHAR enableLevel);
  // Disables it, when this session is the one that enables it.
  DWORD DisableProvider(const GUID& controlGuid);

  // The next record, waiting at most timeout; nullopt when none came. Its
  // lostBefore counts the records of its process that this session missed
  // just before it (EtwLostRecords.h).
  std::optional<TraceRecord> Receive(std::chrono::milliseconds timeout);

  // The most connections kept at once.
  static constexpr std::size_t kMaxPeers = 256;

 private:
  using Clock = std::chrono::steady_clock;
  // One connection of a sending process.
  struct Peer {
    tovel::UniqueFd fd;
    std::uint64_t id;         // its tag in the ready list, from 1
    bool heard = false;       // has sent a well-formed record
    Clock::time_point since;  // of the last record, or of the connection
  };
  TraceSession(std::string name, TRACEHANDLE loggerHandle, tovel::UniqueFd listener,
               tovel::UniqueFd readyList, std::string recordFile);
  // Waits until deadline for connections or records, and queues the records
  // of the peers that are ready (up to kMaxQueued, an equal share each);
  // false when it cannot wait.
  bool AwaitRecords(Clock::time_point deadline);
  // Queues the waiting records of a peer, reading at most most datagrams;
  // closes it when it has gone.
  void ReadPeer(Peer& peer, std::size_t most);
  // Takes a peer's connection out of the ready list and closes it.
  void ClosePeer(Peer& peer);
  // Adds fd to the ready list under id; false when it cannot be added.
  bool WatchForInput(int fd, std::uint64_t id);
  // Accepts the waiting connections, dropping those of other users unread.
  void AcceptPeers();
  // Makes room for a connection; false when there is no peer to drop.
  bool DropOnePeer();
  // The most records read ahead of Receive.
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::uint64_t kListenerId = 0;
  std::string name_;
  TRACEHANDLE loggerHandle_;
  tovel::UniqueFd listener_;   // where senders connect
  tovel::UniqueFd readyList_;  // the listener and the peers, by readiness (epoll)
  bool listening_ = false;     // the listener is in the ready list
  std::vector<Peer> peers_;    // in the order they connected (of their ids)
  std::uint64_t nextPeerId_ = kListenerId + 1;
  std::unique_ptr<std::uint8_t[]> buffer_;  // one datagram and a byte, read into
  std::deque<TraceRecord> received_;
  etw::LostRecords lost_;
  Clock::time_point acceptAfter_{};  // no connection is accepted before (none could be kept)
  std::string recordFile_;
  std::map<std::string, GUID> enabled_;  // by FormatGuid
};

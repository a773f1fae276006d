// Event tracing stand-in: how a session counts the records of a process that
// it never got (private).
//
// A process numbers the records it sends to a session 1, 2, 3, ... and a
// record dropped on the way keeps its number (EtwWire.h), so each number
// skipped is one record lost. Per process id:
// - the first record heard: the numbers before it were lost;
// - a number above the last one heard: those between were lost;
// - a number at or below the last one: another sender now has the id (a new
//   process with the same id, or the process turned to another session and
//   back, which counts from 1 again), taken as a first record.
// A process may come on another connection (the session dropped its old
// one) and is counted on. When the connection that a process was last heard
// on is closed by the sender, the process is forgotten, and so is the one
// heard least recently when more than kMaxSenders are known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace etw {

class LostRecords {
 public:
  // The count of records of processId lost just before its record numbered
  // sequence, which came on the connection of id source; 0 for sequence 0
  // (a record without a number).
  std::uint64_t Count(std::uint32_t processId, std::uint64_t sequence, std::uint64_t source);
  // Forgets the processes last heard on a connection that their sender closed.
  void ForgetSource(std::uint64_t source);

  static constexpr std::size_t kMaxSenders = 4096;

 private:
  struct Sender {
    std::uint64_t last;    // the last number heard
    std::uint64_t source;  // the connection it came on
    std::uint64_t heard;   // when, in records counted
  };
  std::unordered_map<std::uint32_t, Sender> senders_;
  std::uint64_t counted_ = 0;
};

}  // namespace etw

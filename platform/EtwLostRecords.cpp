// Event tracing stand-in: counting the records a session never got.
#include "platform/EtwLostRecords.h"

#include <algorithm>

namespace etw {

std::uint64_t LostRecords::Count(std::uint32_t processId, std::uint64_t sequence,
                                 std::uint64_t source) {
  if (sequence == 0) return 0;  // a record without a number
  // Numbered records only advance this clock, which stamps heard.
  ++counted_;
  auto known = senders_.find(processId);
  if (known == senders_.end()) {
    if (senders_.size() >= kMaxSenders) {
      // Evicts the sender with the smallest heard stamp, the one heard longest ago.
      senders_.erase(std::min_element(
          senders_.begin(), senders_.end(),
          [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    }
    known = senders_.emplace(processId, Sender{0, source, 0}).first;
  }
  Sender& sender = known->second;
  // A worked example: with last 5, number 9 gives 3 lost (6, 7, 8). Number 3 is at or below 5, so
  // it counts as a first record and gives 2. A new sender has last 0, so number 4 gives 3.
  const std::uint64_t after = sequence > sender.last ? sender.last : 0;
  sender = {sequence, source, counted_};
  return sequence - after - 1;
}

void LostRecords::ForgetSource(std::uint64_t source) {
  std::erase_if(senders_, [&](const auto& entry) { return entry.second.source == source; });
}

}  // namespace etw

// The event tracing stand-in's count of the records a session never got.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/EtwLostRecords.h"

namespace {

// Each case runs against the same LostRecords in order, so a count depends on the sequence last
// heard from that process; e.g. process 7 at 2 then 6 counts 3, 4 and 5 as lost.
TEST(EtwLostRecordsTest, CountsTheNumbersSkippedPerProcess) {
  struct Case {
    const char* name;
    std::uint64_t forget;  // the connection closed before the record, or 0
    std::uint32_t process;
    std::uint64_t sequence;
    std::uint64_t source;
    std::uint64_t expected;
  } cases[] = {
      {"the first record", 0, 7, 1, 1, 0},
      {"no gap", 0, 7, 2, 1, 0},
      {"a gap of three", 0, 7, 6, 1, 3},
      {"another process between", 0, 8, 1, 1, 0},
      {"first heard at 5: four lost before it", 0, 9, 5, 2, 4},
      {"a reconnected process is counted on", 0, 7, 7, 3, 0},
      {"and its gaps too", 0, 7, 10, 3, 2},
      {"a new process with the same id", 0, 7, 1, 3, 0},
      {"its third record", 0, 7, 3, 3, 1},
      {"a new one again, its first record lost", 0, 7, 2, 3, 1},
      {"a record without a number", 0, 7, 0, 3, 0},
      {"its connection closed: heard anew", 3, 7, 5, 4, 4},
      {"another connection closing leaves a process alone", 4, 9, 6, 2, 0},
  };
  etw::LostRecords lost;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgetting a source makes its processes heard anew: process 7 at 5 then counts 1 to 4 as
    // lost.
    if (c.forget != 0) lost.ForgetSource(c.forget);
    EXPECT_EQ(lost.Count(c.process, c.sequence, c.source), c.expected);
  }
}

// Past kMaxSenders processes, the one heard least recently is forgotten.
TEST(EtwLostRecordsTest, KnowsABoundedNumberOfProcesses) {
  etw::LostRecords lost;
  const auto count = static_cast<std::uint32_t>(etw::LostRecords::kMaxSenders);
  // One process more than kMaxSenders, each at sequence 1, so none counts a loss; process 1 is
  // forgotten at the last one.
  for (std::uint32_t process = 1; process <= count + 1; ++process)
    ASSERT_EQ(lost.Count(process, 1, 1), 0u);
  // Process 2 is still known, so 2 after 1 skips nothing.
  EXPECT_EQ(lost.Count(2, 2, 1), 0u) << "a process heard since was forgotten";
  // Process 1 is heard anew, so sequence 2 counts record 1 as lost.
  EXPECT_EQ(lost.Count(1, 2, 1), 1u) << "the least recently heard process is still known";
}

}  // namespace

// The event tracing stand-in's wire form: what a message carries.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/Etw.h"
#include "tests/support/TraceTestSupport.h"
#include "tests/tracing/EtwFixtures.h"
#include "tests/tracing/TracingFixtures.h"

namespace {

using namespace tracetest;

TEST(EtwMessageTest, MessagesCarryTheirFieldsAndValues) {
  auto session = TraceSession::Start(UniqueSessionName("etw"));
  ASSERT_TRUE(session);
  const GUID series = RandomGuid();
  const std::int32_t number = 0x11223344;
  const std::uint64_t before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  ASSERT_EQ(TraceMessage(session->LoggerHandle(), 0x2B, &series, 77, "ab", std::size_t{3}, &number,
                         sizeof(number), static_cast<const void*>(nullptr)),
            ERROR_SUCCESS);
  ASSERT_EQ(
      TraceMessage(session->LoggerHandle(), 0, &series, 78, static_cast<const void*>(nullptr)),
      ERROR_SUCCESS);

  auto first = session->Receive(std::chrono::seconds(5));
  auto second = session->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->messageFlags, 0x2Bu);
  EXPECT_TRUE(first->series == series);
  EXPECT_EQ(first->number, 77);
  EXPECT_EQ(first->processId, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(first->threadId, static_cast<std::uint32_t>(gettid()));
  EXPECT_GT(first->sequence, 0u);
  EXPECT_GE(first->timestampNs, before);
  ASSERT_EQ(first->fields.size(), 2u);
  EXPECT_EQ(first->fields[0], NarrowBytes("ab"));
  EXPECT_EQ(Int32Field(first->fields[1]), number);

  // Without message flags only the number and the values travel.
  EXPECT_EQ(second->number, 78);
  EXPECT_TRUE(second->fields.empty());
  EXPECT_EQ(second->sequence, 0u);
  EXPECT_EQ(second->timestampNs, 0u);
  EXPECT_EQ(second->processId, 0u);
  EXPECT_TRUE(second->series == GUID{});
}

}  // namespace

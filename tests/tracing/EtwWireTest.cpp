// The event tracing stand-in's wire form: what a message carries, its
// encoder and its decoder.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwWire.h"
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

// The bytes that one send of an encoded record puts on the wire.
std::vector<std::uint8_t> Flatten(const etw::WireParts& record) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < record.count; ++i) {
    const auto* part = static_cast<const std::uint8_t*>(record.parts[i].iov_base);
    bytes.insert(bytes.end(), part, part + record.parts[i].iov_len);
  }
  return bytes;
}

TEST(EtwWireTest, EncodedRecordsDecodeToWhatWasSent) {
  const GUID series = RandomGuid();
  const std::string text = "text";
  const std::int32_t number = -7;
  const void* data[] = {text.c_str(), "", &number};
  const std::uint32_t lengths[] = {static_cast<std::uint32_t>(text.size() + 1), 0, sizeof(number)};
  const etw::WireHeader header = etw::MessageHeader(1, 0x2B, &series, 12, 3);
  etw::WireParts record;
  ASSERT_EQ(etw::EncodeRecord(header, data, lengths, &record), ERROR_SUCCESS);
  const std::vector<std::uint8_t> bytes = Flatten(record);
  const auto decoded = DecodeTraceRecord(bytes.data(), bytes.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->messageFlags, 0x2Bu);
  EXPECT_EQ(decoded->number, 12);
  EXPECT_TRUE(decoded->series == series);
  EXPECT_EQ(decoded->sequence, header.sequence);
  EXPECT_GT(decoded->sequence, 0u);
  EXPECT_EQ(decoded->processId, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(decoded->threadId, static_cast<std::uint32_t>(gettid()));
  ASSERT_EQ(decoded->fields.size(), 3u);
  EXPECT_EQ(decoded->fields[0], NarrowBytes(text));
  EXPECT_TRUE(decoded->fields[1].empty());
  EXPECT_EQ(Int32Field(decoded->fields[2]), number);
}

// A process numbers its records to each session from 1 on, and only those
// whose flags ask for a number take one.
TEST(EtwWireTest, RecordsAreNumberedPerSessionFromOne) {
  const std::uint64_t first = 0x5e551011;
  const std::uint64_t other = 0x5e551012;
  struct Case {
    const char* name;
    std::uint64_t logger;
    ULONG flags;
    std::uint64_t expected;
  } cases[] = {
      {"the first record to a session", first, 0x2B, 1},
      {"the next", first, 0x2B, 2},
      {"one without a number", first, 0x2A, 0},
      {"the next with one", first, TRACE_MESSAGE_SEQUENCE, 3},
      {"the first to another session", other, 0x2B, 1},
      {"back to the first session", first, 0x2B, 1},
      {"the next there", first, 0x2B, 2},
  };
  const std::lock_guard order(etw::RecordOrderLock());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(etw::MessageHeader(c.logger, c.flags, nullptr, 1, 0).sequence, c.expected);
  }
}

TEST(EtwWireTest, EncodingRefusesTooManyOrTooBigFields) {
  const std::vector<std::uint8_t> big(etw::kMaxDatagram, 'b');
  const void* data[etw::kMaxWireFields + 1];
  std::uint32_t lengths[etw::kMaxWireFields + 1];
  for (std::size_t i = 0; i <= etw::kMaxWireFields; ++i) {
    data[i] = big.data();
    lengths[i] = 1;
  }
  // The most bytes one record holds: the header, one length and the field.
  const std::uint32_t room = static_cast<std::uint32_t>(
      etw::kMaxDatagram - sizeof(etw::WireHeader) - sizeof(std::uint32_t));
  struct Case {
    const char* name;
    std::size_t fields;
    std::uint32_t firstLength;
    ULONG expected;
  } cases[] = {
      {"the most fields", etw::kMaxWireFields, 1, ERROR_SUCCESS},
      {"one field too many", etw::kMaxWireFields + 1, 1, ERROR_INVALID_PARAMETER},
      {"the most bytes", 1, room, ERROR_SUCCESS},
      {"one byte too many", 1, room + 1, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lengths[0] = c.firstLength;
    const etw::WireHeader header = etw::MessageHeader(1, 0, nullptr, 1, c.fields);
    etw::WireParts record;
    EXPECT_EQ(etw::EncodeRecord(header, data, lengths, &record), c.expected);
    if (c.expected == ERROR_SUCCESS) {
      const std::vector<std::uint8_t> bytes = Flatten(record);
      EXPECT_LE(bytes.size(), etw::kMaxDatagram);
      const auto decoded = DecodeTraceRecord(bytes.data(), bytes.size());
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->fields.size(), c.fields);
    }
  }
}

TEST(EtwWireTest, MalformedDatagramsAreNoRecords) {
  const std::vector<std::uint8_t> good = WireRecord("abc", RandomGuid());
  ASSERT_TRUE(DecodeTraceRecord(good.data(), good.size()));
  const std::size_t lengthAt = sizeof(etw::WireHeader);
  auto setHeader = [](std::vector<std::uint8_t>& bytes, auto field, auto value) {
    etw::WireHeader header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    header.*field = value;
    std::memcpy(bytes.data(), &header, sizeof(header));
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"empty", [](auto& bytes) { bytes.clear(); }},
      {"shorter than a header", [](auto& bytes) { bytes.resize(sizeof(etw::WireHeader) - 1); }},
      {"another magic",
       [&](auto& bytes) { setHeader(bytes, &etw::WireHeader::magic, std::uint32_t{0x12345678}); }},
      {"another kind",
       [&](auto& bytes) { setHeader(bytes, &etw::WireHeader::kind, std::uint16_t{2}); }},
      {"more fields than a record may hold",
       [&](auto& bytes) {
         setHeader(bytes, &etw::WireHeader::fieldCount,
                   static_cast<std::uint16_t>(etw::kMaxWireFields + 1));
       }},
      {"cut inside the lengths", [&](auto& bytes) { bytes.resize(lengthAt + 2); }},
      {"a field past the end",
       [&](auto& bytes) {
         const std::uint32_t length = 1000;
         std::memcpy(bytes.data() + lengthAt, &length, sizeof(length));
       }},
      {"a byte after the last field", [](auto& bytes) { bytes.push_back(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.spoil(bytes);
    EXPECT_FALSE(DecodeTraceRecord(bytes.data(), bytes.size()));
  }
}

}  // namespace

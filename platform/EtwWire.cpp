// Event tracing stand-in: a trace record's wire form.
#include "platform/EtwWire.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

namespace etw {
namespace {

// CLOCK_REALTIME counts from 1970, as WireHeader's timestampNs expects. For example, 1 s and
// 500000000 ns gives 1500000000.
std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The session this process numbers its records for, and the last number.
struct RecordCount {
  std::uint64_t loggerHandle = 0;
  std::uint64_t last = 0;
};
// There is a single counter per process, so sending to a different session starts the numbering
// over.
RecordCount g_recordCount;  // under RecordOrderLock

// The number of the next record to the session of loggerHandle.
std::uint64_t NextRecordNumber(std::uint64_t loggerHandle) {
  // For example, records to session A get 1, 2, 3; a record to B resets the counter and gets 1;
  // the next record to A gets 1 again.
  if (g_recordCount.loggerHandle != loggerHandle) g_recordCount = {loggerHandle, 0};
  return ++g_recordCount.last;
}

}  // namespace

std::mutex& RecordOrderLock() {
  static std::mutex lock;
  return lock;
}

WireHeader MessageHeader(std::uint64_t loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                         USHORT messageNumber, std::size_t fieldCount) {
  WireHeader header{};
  header.magic = kWireMagic;
  header.kind = static_cast<std::uint16_t>(WireKind::Message);
  header.fieldCount = static_cast<std::uint16_t>(fieldCount);
  header.messageFlags = messageFlags;
  header.number = messageNumber;
  // Only records with TRACE_MESSAGE_SEQUENCE take a number. Other records keep sequence 0 and do
  // not advance the count.
  if (messageFlags & TRACE_MESSAGE_SEQUENCE) header.sequence = NextRecordNumber(loggerHandle);
  if (messageFlags & TRACE_MESSAGE_TIMESTAMP) header.timestampNs = NowNs();
  // When the flag is set but no GUID is given, series stays zero.
  if ((messageFlags & TRACE_MESSAGE_GUID) && messageGuid != nullptr) header.series = *messageGuid;
  if (messageFlags & TRACE_MESSAGE_SYSTEMINFO) {
    header.processId = static_cast<std::uint32_t>(getpid());
    header.threadId = static_cast<std::uint32_t>(gettid());
  }
  return header;
}

ULONG EncodeRecord(const WireHeader& header, const void* const* data, const std::uint32_t* lengths,
                   WireParts* out) {
  std::size_t count = header.fieldCount;
  if (count > kMaxWireFields) return ERROR_INVALID_PARAMETER;
  // For example, two fields of 10 and 20 bytes need 56 + 2*4 + 30 = 94 bytes.
  std::size_t total = sizeof(header) + count * sizeof(std::uint32_t);
  for (std::size_t i = 0; i < count; ++i) total += lengths[i];
  // Both limits are checked before any part is filled in, so on failure *out is left as it was.
  if (total > kMaxDatagram) return ERROR_INSUFFICIENT_BUFFER;
  out->parts[0] = {const_cast<WireHeader*>(&header), sizeof(header)};
  out->parts[1] = {const_cast<std::uint32_t*>(lengths), count * sizeof(std::uint32_t)};
  out->count = 2;
  // Empty fields get no iovec entry, but their zero length is still sent in the lengths part, so
  // the decoder still counts them. There are at most 2 + 64 entries.
  for (std::size_t i = 0; i < count; ++i)
    if (lengths[i] != 0) out->parts[out->count++] = {const_cast<void*>(data[i]), lengths[i]};
  return ERROR_SUCCESS;
}

}  // namespace etw

std::optional<TraceRecord> DecodeTraceRecord(const std::uint8_t* data, std::size_t size) {
  etw::WireHeader header;
  if (size < sizeof(header)) return std::nullopt;
  std::memcpy(&header, data, sizeof(header));
  if (header.magic != etw::kWireMagic || header.fieldCount > etw::kMaxWireFields ||
      header.kind != static_cast<std::uint16_t>(etw::WireKind::Message))
    return std::nullopt;
  std::size_t offset = sizeof(header);
  std::size_t lengthsSize = header.fieldCount * sizeof(std::uint32_t);
  // size is already at least sizeof(header), so size - offset cannot wrap. Comparing the remainder
  // also avoids adding a length to offset.
  if (size - offset < lengthsSize) return std::nullopt;
  std::uint32_t lengths[etw::kMaxWireFields];
  if (lengthsSize != 0) std::memcpy(lengths, data + offset, lengthsSize);
  offset += lengthsSize;

  TraceRecord record;
  record.fields.reserve(header.fieldCount);
  for (std::size_t i = 0; i < header.fieldCount; ++i) {
    // Each field's length is checked against what is left before copying, so a length that runs
    // past the end rejects the record.
    if (size - offset < lengths[i]) return std::nullopt;
    record.fields.emplace_back(data + offset, data + offset + lengths[i]);
    offset += lengths[i];
  }
  // Bytes left after the last field also make the datagram malformed.
  if (offset != size) return std::nullopt;
  record.messageFlags = header.messageFlags;
  record.sequence = header.sequence;
  record.timestampNs = header.timestampNs;
  record.series = header.series;
  record.number = header.number;
  record.processId = header.processId;
  record.threadId = header.threadId;
  return record;
}

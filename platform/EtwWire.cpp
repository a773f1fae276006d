// Event tracing stand-in: a trace record's wire form.
#include "platform/EtwWire.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

std::optional<TraceRecord> DecodeTraceRecord(const std::uint8_t* data, std::size_t size) {
  etw::WireHeader header;
  if (size < sizeof(header)) return std::nullopt;
  std::memcpy(&header, data, sizeof(header));
  if (header.magic != etw::kWireMagic || header.fieldCount > etw::kMaxWireFields ||
      header.kind != static_cast<std::uint16_t>(etw::WireKind::Message))
    return std::nullopt;
  std::size_t offset = sizeof(header);
  std::size_t lengthsSize = header.fieldCount * sizeof(std::uint32_t);
  if (size - offset < lengthsSize) return std::nullopt;
  std::vector<std::uint32_t> lengths(header.fieldCount);
  if (lengthsSize != 0) std::memcpy(lengths.data(), data + offset, lengthsSize);
  offset += lengthsSize;

  TraceRecord record;
  for (std::uint32_t length : lengths) {
    if (size - offset < length) return std::nullopt;
    record.fields.emplace_back(data + offset, data + offset + length);
    offset += length;
  }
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

namespace etw {

std::uint64_t NextSequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace etw

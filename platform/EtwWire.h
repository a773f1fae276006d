// Event tracing stand-in: a trace record's wire form (private), and the
// record as a session receives it.
//
// A record travels as one packet: a WireHeader, fieldCount 32-bit lengths,
// then the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Etw.h"

// One received message (TraceMessage).
struct TraceRecord {
  ULONG messageFlags = 0;         // TRACE_MESSAGE_* of a message
  std::uint64_t sequence = 0;     // per sending process
  std::uint64_t timestampNs = 0;  // since 1970, UTC
  GUID series{};
  USHORT number = 0;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::vector<std::vector<std::uint8_t>> fields;  // the values, in order
};

// Decodes one datagram; nullopt when it is not a well-formed record.
std::optional<TraceRecord> DecodeTraceRecord(const std::uint8_t* data, std::size_t size);

namespace etw {

constexpr std::uint32_t kWireMagic = 0x52545654;  // "TVTR"

enum class WireKind : std::uint16_t { Message = 1 };
struct WireHeader {
  std::uint32_t magic;
  std::uint16_t kind;
  std::uint16_t fieldCount;
  std::uint32_t messageFlags;
  std::uint16_t number;
  std::uint16_t reserved;
  std::uint64_t sequence;
  std::uint64_t timestampNs;  // since 1970, UTC
  GUID series;
  std::uint32_t processId;
  std::uint32_t threadId;
};
static_assert(sizeof(WireHeader) == 56);
constexpr std::size_t kMaxWireFields = 64;
constexpr std::size_t kMaxDatagram = 65000;

// What a sender stamps on its records: its next sequence number (from 1),
// the calling thread and the time.
std::uint64_t NextSequence();
std::uint32_t CurrentThreadId();
std::uint64_t NowNs();

}  // namespace etw

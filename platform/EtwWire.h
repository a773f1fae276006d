// Event tracing stand-in: a trace record's wire form (private).
//
// A record travels as one packet: a WireHeader, fieldCount 32-bit lengths,
// then the fields.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/Etw.h"
#include "platform/EtwRecord.h"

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

// The records that this process sends to a session are numbered 1, 2, 3,
// ... from its first record to that session, and from 1 again whenever the
// process turns to another session. A record that is dropped, here or on the
// way, keeps its number, so a session that misses a number has lost a
// record. Callers hold RecordOrderLock() from MessageHeader (which takes the
// number) to the record's send, so that a session gets the records in the
// order of their numbers.
std::mutex& RecordOrderLock();

// The header of a message with fieldCount values to the session of
// loggerHandle, carrying what its flags ask for: its record number (taken
// only then), the time, the series GUID, and the sending process and thread.
WireHeader MessageHeader(std::uint64_t loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                         USHORT messageNumber, std::size_t fieldCount);

// A record laid out for one send: the header, the field lengths, then the
// fields that are not empty. It points into what it was made from.
struct WireParts {
  iovec parts[2 + kMaxWireFields];
  std::size_t count = 0;
};
// Lays out header and the fields (header.fieldCount of them) in *out.
// ERROR_SUCCESS, ERROR_INVALID_PARAMETER (too many fields) or
// ERROR_INSUFFICIENT_BUFFER (more than kMaxDatagram bytes).
ULONG EncodeRecord(const WireHeader& header, const void* const* data, const std::uint32_t* lengths,
                   WireParts* out);

}  // namespace etw

// Decodes one datagram; nullopt when it is not a well-formed record.
std::optional<TraceRecord> DecodeTraceRecord(const std::uint8_t* data, std::size_t size);

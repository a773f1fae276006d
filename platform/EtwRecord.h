// Event tracing stand-in: a trace record as a session receives it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Etw.h"

// One received message (TraceMessage).
struct TraceRecord {
  ULONG messageFlags = 0;         // TRACE_MESSAGE_* of a message
  std::uint64_t sequence = 0;     // its sender's number of it (EtwWire.h), or 0
  std::uint64_t timestampNs = 0;  // since 1970, UTC
  GUID series{};
  USHORT number = 0;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
  std::vector<std::vector<std::uint8_t>> fields;  // the values, in order
  // How many records of the same process the session missed just before
  // this one (set by the session that receives it).
  std::uint64_t lostBefore = 0;
};

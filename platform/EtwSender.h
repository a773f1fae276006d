// Event tracing stand-in: a provider's sends to the session that enables it
// (private).
//
// Each record is one packet over this process's connection to the session's
// socket. Each sender's queue is bounded by its socket buffer; a send that
// finds it full fails at once. The first send to a session connects to it.
#pragma once

#include <cstdint>

#include "platform/EtwWire.h"

namespace etw {

// Sends header + fields without a lock and without blocking; the header's
// fieldCount must match. ERROR_* result.
ULONG SendRecord(std::uint64_t loggerHandle, const WireHeader& header, const void* const* data,
                 const std::uint32_t* lengths);

}  // namespace etw

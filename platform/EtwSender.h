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

// Sends an encoded record to the session of loggerHandle, without a lock
// and without blocking. ERROR_SUCCESS, ERROR_WMI_INSTANCE_NOT_FOUND (no such
// session), ERROR_NOT_ENOUGH_MEMORY (its queue is full) or
// ERROR_INSUFFICIENT_BUFFER (too big).
ULONG SendRecord(std::uint64_t loggerHandle, const WireParts& record);

}  // namespace etw

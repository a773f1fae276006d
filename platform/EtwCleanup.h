// Event tracing stand-in: the clean-up of this user's tracing folder
// (private). A session that starts removes what dead sessions and providers
// left behind.
#pragma once

namespace etw {

// Removes the records and sockets of dead sessions and the blocks that no
// provider has open and no live session enables; resets blocks still enabled
// by a dead session.
void RemoveStaleFiles();

}  // namespace etw

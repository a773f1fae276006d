// Event tracing stand-in: the files of trace sessions in this user's tracing
// folder (private).
//
// - A session record: a file named after the session, holding its logger
//   handle and owner. The session is alive while a process of this user
//   listens on its socket.
// - A session's socket: an AF_UNIX sequenced-packet socket file named after
//   the logger handle, so that no other user can reach, take or even see it.
//   It is reached through the folder's descriptor, so the folder that was
//   checked is the one used, whatever its path's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Etw.h"
#include "platform/UniqueFd.h"

namespace etw {

constexpr std::uint32_t kSessionMagic = 0x53535654;  // "TVSS"

// The layout of a session record's file.
struct SessionRecord {
  std::uint32_t magic;
  std::uint32_t ownerPid;
  std::uint64_t loggerHandle;
};

// The record in the file open as fd; nullopt when the file is short or
// holds no record. (ClaimSessionRecord writes it.)
std::optional<SessionRecord> ReadSessionRecord(int fd);

// The record's file name within the folder, or "" when the name has
// characters outside [A-Za-z0-9._-] or is empty or longer than 64.
std::string SessionRecordName(const std::string& name);
// True for a name that SessionRecordName may give.
bool IsSessionRecordFileName(const std::string& name);
// Claims the session record file for loggerHandle, unless a live session
// holds it: ERROR_SUCCESS, ERROR_ALREADY_EXISTS, ERROR_SHARING_VIOLATION
// (another process holds the file's lock too long) or ERROR_ACCESS_DENIED
// (the record cannot be made or written; nothing is left of it then).
DWORD ClaimSessionRecord(const std::string& file, std::uint64_t loggerHandle);
// Removes the record file when it is still the session's of loggerHandle.
void ReleaseSessionRecord(const std::string& file, std::uint64_t loggerHandle);
// The logger handle of a live session of that name.
std::optional<std::uint64_t> FindLiveSession(const std::string& name);

// The file name of a logger handle's socket within the folder.
std::string SessionSocketName(std::uint64_t loggerHandle);
// True for a name that SessionSocketName may give.
bool IsSessionSocketFileName(const std::string& name);
// A socket listening in this user's folder on the socket of a new, random
// logger handle; none when the folder or the socket cannot be had.
tovel::UniqueFd ListenSessionSocket(std::uint64_t* loggerHandle);
// Removes the socket file of a session that ends.
void RemoveSessionSocket(std::uint64_t loggerHandle);
// Removes those of the socket files names, in the folder open as dir, that
// nobody listens on.
void RemoveDeadSessionSockets(int dir, const std::vector<std::string>& names);
// Connects (without blocking) to the session of a logger handle: only to a
// socket file of this user on which a process of this user listens. None,
// with *error: ENOENT or ECONNREFUSED when the session has gone, EACCES when
// the socket or the folder is not this user's, EAGAIN when the session has
// no room for another connection just now, or another errno.
tovel::UniqueFd ConnectToSession(std::uint64_t loggerHandle, int* error);
// True when a session of this user listens on the handle's socket (in the
// folder open as dir, when given).
bool SessionAlive(std::uint64_t loggerHandle);
bool SessionAlive(int dir, std::uint64_t loggerHandle);
// True when the peer of a connected socket runs as this user.
bool PeerIsOwnUser(int fd);

}  // namespace etw

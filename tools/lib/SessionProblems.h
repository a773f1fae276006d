// What tracewatch says when it cannot start its session or enable the host's
// provider: the reason in plain words, and what to do about it.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace tovel {

// What is known about this user's tracing folder when a session or an
// enable fails.
struct TraceFolderFacts {
  std::string folder;   // its path
  std::string problem;  // why it cannot be used, as a sentence; "" when it can
  bool full = false;    // its file system has no room left
};

// Looks at this user's tracing folder now. A folder of another user is named
// as such, also when this user cannot even open it.
TraceFolderFacts ExamineTraceFolder();

// What is wrong with the control block file at path: a symbolic link,
// another user's, or not a file; "" when none of these.
std::string ControlBlockProblem(const std::string& path);

// Why the session could not start, from the error TraceSession::Start gave.
std::string SessionStartProblem(DWORD error, const TraceFolderFacts& facts);

// Why the provider could not be enabled.
std::string EnableProblem(const TraceFolderFacts& facts, const std::string& blockProblem);

}  // namespace tovel

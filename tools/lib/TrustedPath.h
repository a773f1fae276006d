// Whether a file that a program finds by itself (beside its own binary, say)
// can be trusted: no one but this user and root can have changed it.
#pragma once

#include <filesystem>
#include <string>

namespace tovel {

// "" when the file and every folder above it belong to this user or root,
// none is a symbolic link, and none can be written by others: neither its
// group nor everyone, except a folder with the sticky bit (/tmp), in which
// others cannot replace what they do not own. Otherwise a sentence that
// names the first path at fault, from the top. path is taken as an
// absolute path, made plain (no "." or "..") first.
std::string UntrustedPathProblem(const std::filesystem::path& path);

}  // namespace tovel

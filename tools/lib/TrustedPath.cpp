/*
 * Walks the absolute, normalized path one component at a time from the root. It calls lstat on
 * each prefix so that a link anywhere is caught, and returns the first failing check as a
 * sentence.
 */
#include "tools/lib/TrustedPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tovel {

std::string UntrustedPathProblem(const std::filesystem::path& path) {
  const std::filesystem::path plain = std::filesystem::absolute(path).lexically_normal();
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : plain) {
    prefix /= part;
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0)
      return prefix.string() + " cannot be examined: " + std::generic_category().message(errno);
    if (S_ISLNK(st.st_mode)) return prefix.string() + " is a symbolic link";
    if (st.st_uid != 0 && st.st_uid != geteuid())
      return prefix.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
      char mode[8];
      // Shows the permission bits as four octal digits, such as "mode 0775" for a group-writable
      // folder.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return prefix.string() + " can be written by others (mode " + mode + ")";
    }
  }
  return {};
}

}  // namespace tovel

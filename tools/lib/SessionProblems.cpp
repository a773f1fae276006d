/*
 * Turns tracewatch's failures to start its session or enable the provider into sentences.
 * ExamineTraceFolder gathers the tracing folder's facts once: its path, a problem that
 * etw::OpenPrivateFolder reports, described as a sentence, and whether its file system is full.
 * SessionStartProblem and EnableProblem each pick one reason from these. A folder problem comes
 * before a full file system, and a generic sentence comes last. ControlBlockProblem adds the
 * control block file's own checks, which EnableProblem weighs after the folder's.
 */
#include "tools/lib/SessionProblems.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/EtwFolder.h"
#include "platform/WinError.h"

namespace tovel {
namespace {

// Ends the sentences for a link, for something that is not a folder, and for another user's
// folder.
const char kNeverUsed[] = ": tracing never uses it; ask for it to be removed";

// Whether the file system that holds path (or would hold it) has no room.
bool NoRoomFor(const std::filesystem::path& path) {
  struct statvfs fs {};
  // A path that does not exist is judged by its parent, where it would be made. When neither can
  // be examined the answer is no, so an unknown state never reads as a full disk.
  if (statvfs(path.c_str(), &fs) != 0 && statvfs(path.parent_path().c_str(), &fs) != 0)
    return false;
  // Full means no blocks are free to unprivileged users or no inodes are free; either one stops a
  // new file from being made.
  return fs.f_bavail == 0 || fs.f_favail == 0;
}

// The folder's problem as a sentence that names it; "" for none.
std::string DescribeFolderProblem(const std::string& path, const etw::FolderProblem& problem) {
  using Kind = etw::FolderProblem::Kind;
  const std::string folder = "the tracing folder " + path;
  switch (problem.kind) {
    case Kind::None: return {};
    case Kind::CannotOpen:
      return folder +
             " cannot be opened or made: " + std::generic_category().message(problem.error);
    case Kind::Link: return folder + " is a symbolic link" + kNeverUsed;
    case Kind::NotAFolder: return folder + " is not a folder" + kNeverUsed;
    case Kind::OtherOwner:
      return folder + " belongs to another user (uid " + std::to_string(problem.owner) +
             "), not to this one (uid " + std::to_string(geteuid()) + ")" + kNeverUsed;
    case Kind::CannotMakePrivate:
      return folder + " cannot be made private (mode 0700): " +
             std::generic_category().message(problem.error);
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

}  // namespace

TraceFolderFacts ExamineTraceFolder() {
  TraceFolderFacts facts;
  facts.folder = etw::UserFolderPath();
  etw::FolderProblem problem;
  etw::OpenPrivateFolder(facts.folder, &problem);
  // A folder that this user may not even open reads only as "cannot be
  // opened"; its owner says more.
  struct stat st {};
  // Only a real directory (lstat does not follow links) owned by another uid is reported as such,
  // with that uid. Other open failures keep the system's reason.
  if (problem.kind == etw::FolderProblem::Kind::CannotOpen &&
      lstat(facts.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != geteuid())
    problem = {etw::FolderProblem::Kind::OtherOwner, 0, st.st_uid};
  facts.problem = DescribeFolderProblem(facts.folder, problem);
  facts.full = NoRoomFor(facts.folder);
  return facts;
}

std::string ControlBlockProblem(const std::string& path) {
  struct stat st {};
  // A control block that cannot be examined, such as one not made yet, counts as no problem here.
  // The link check comes first, so a link owned by another user is reported as a link.
  if (lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "its control block " + path + " is a symbolic link" + kNeverUsed;
  if (st.st_uid != geteuid())
    return "its control block " + path + " belongs to another user (uid " +
           std::to_string(st.st_uid) + ")" + kNeverUsed;
  if (!S_ISREG(st.st_mode)) return "its control block " + path + " is not a file" + kNeverUsed;
  return {};
}

std::string SessionStartProblem(DWORD error, const TraceFolderFacts& facts) {
  switch (error) {
    case ERROR_ALREADY_EXISTS:
      return "a session of that name is running already (another tracewatch of this user). Stop "
             "it, or give this one another name with --session-name. To change the flags, stop "
             "the running tracewatch and start it again with the new --flags, or start one with "
             "another --session-name and the new --flags: the hosts then send to the new session "
             "alone.";
    case ERROR_INVALID_PARAMETER:
      return "a session name is 1 to 64 letters, digits, '.', '_' or '-'.";
    case ERROR_SHARING_VIOLATION:
      return "another process of this user has held the session's record in " + facts.folder +
             " locked for over a second (a stopped or hung tracewatch, say). End it, or give this "
             "one another name with --session-name.";
    case ERROR_ACCESS_DENIED:
      // Access denied is explained by the first of these that holds: a folder problem, a full file
      // system, then no known reason.
      if (!facts.problem.empty()) return facts.problem + ".";
      if (facts.full)
        return "there is no room left for the session's files in " + facts.folder +
               ": its file system is full; free some room there.";
      return "the session's files cannot be made in " + facts.folder + ".";
    default: return "the system reported error " + std::to_string(error) + ".";
  }
}

std::string EnableProblem(const TraceFolderFacts& facts, const std::string& blockProblem) {
  if (!facts.problem.empty()) return facts.problem + ".";
  if (!blockProblem.empty()) return blockProblem + ".";
  if (facts.full)
    return "there is no room left for its control block in " + facts.folder +
           ": its file system is full; free some room there.";
  return "its control block in " + facts.folder + " cannot be opened or written.";
}

}  // namespace tovel

/*
 * Starts a child program with its stdin and stdout joined to pipes, then exchanges length-prefixed
 * frames with it under deadlines. ReadFrame reads a four-byte little-endian length and then the
 * body through ReadExactly, which loops on ReadBefore, which polls the output pipe against one
 * shared deadline. WriteRaw sends raw bytes with SIGPIPE ignored while it runs. WaitExit records
 * the exit code, ending signal and peak memory. The destructor closes both pipes and kills and
 * reaps the child only if no exit was recorded.
 */
#include "tools/lib/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/RetryOnInterrupt.h"

extern char** environ;

namespace tovel {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero so poll returns at once after the deadline instead of getting a negative,
// unbounded timeout.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::string EncodeFrame(std::string_view message) {
  std::string frame;
  const auto n = static_cast<std::uint32_t>(message.size());
  // Least significant byte first, so a 300-byte message gets the header bytes 0x2C 0x01 0x00 0x00.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame.append(message);
  return frame;
}

HostProcess::HostProcess(const std::string& program) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
  // The child's pipe ends live in locals, so the parent closes them when the constructor returns
  // or throws; the child gets them only through the dup2 actions.
  UniqueFd child_in(in_pipe[0]);
  to_child_.reset(in_pipe[1]);
  if (pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
  from_child_.reset(out_pipe[0]);
  UniqueFd child_out(out_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
}

HostProcess::~HostProcess() {
  CloseInput();
  CloseOutput();
  // Once WaitExit has reaped the child, its pid is no longer ours to signal.
  if (!exit_code_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool HostProcess::WriteRaw(std::string_view bytes) {
  // A host that has gone away must not take the writer down with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  std::size_t sent = 0;
  // A short write resumes at the next unsent byte; a closed input pipe stops the loop.
  while (sent < bytes.size() && to_child_) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return write(to_child_.get(), bytes.data() + sent, bytes.size() - sent); });
    // Any failure leaves bytes unsent, so the result is false.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  sigaction(SIGPIPE, &previous, nullptr);
  return sent == bytes.size();
}

void HostProcess::CloseInput() { to_child_.reset(); }

void HostProcess::CloseOutput() { from_child_.reset(); }

bool HostProcess::WaitReadable(Clock::time_point deadline) {
  pollfd pfd{from_child_.get(), POLLIN, 0};
  return RetryOnInterrupt([&] { return poll(&pfd, 1, RemainingMs(deadline)); }) > 0;
}

ssize_t HostProcess::ReadBefore(Clock::time_point deadline, char* buffer, std::size_t n) {
  // An interrupted read waits for the output again before it repeats.
  return RetryOnInterrupt([&]() -> ssize_t {
    if (!WaitReadable(deadline)) {
      // Reports a timeout as -1, which callers can tell apart from 0 at end of output.
      errno = ETIMEDOUT;
      return -1;
    }
    return read(from_child_.get(), buffer, n);
  });
}

std::optional<std::string> HostProcess::ReadExactly(std::size_t n,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ReadBefore(deadline, out.data() + got, n - got);
    // End of output or a timeout drops the partial bytes read so far.
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::optional<std::string> HostProcess::ReadFrame(std::chrono::milliseconds timeout,
                                                  std::uint32_t* count) {
  const auto header = ReadExactly(4, timeout);
  if (!header) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>((*header)[i])) << (8 * i);
  if (count != nullptr) *count = n;
  // For this length, the header itself is returned and no body is read; count still receives the
  // value.
  if (n == 0xFFFFFFFFu) return *header;
  return ReadExactly(n, timeout);
}

bool HostProcess::OutputEnds(std::chrono::milliseconds timeout) {
  char byte;
  // True only for end of file before the timeout; any byte that arrives is consumed and gives
  // false.
  return ReadBefore(Clock::now() + timeout, &byte, 1) == 0;
}

std::optional<int> HostProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      if (WIFSIGNALED(status)) ending_signal_ = WTERMSIG(status);
      // A child killed by signal 9 gets the code 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      peak_resident_kib_ = usage.ru_maxrss;
      return exit_code_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Polling in 10 ms steps can overrun the deadline by about one step.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovel

// tracewatch: starts a trace session, enables the host's trace provider and
// prints every message it receives, decoded with the build's trace message
// descriptions, one line per message with every control character escaped.
//
//   tracewatch [--session-name NAME] [--flags N] [--level N] [--pid N]
//              [--count N] [--seconds N] [--messages FILE] [--help]
//
// --flags 0 only listens (for a session that the host finds by name, such as
// the global logger). Stops after --count messages, after --seconds, or on
// SIGINT/SIGTERM. It sees the hosts of its own user only.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "Host/Tracing.h"
#include "platform/EtwControlBlock.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSession.h"
#include "tools/lib/SessionProblems.h"
#include "tools/lib/TraceDescriptions.h"
#include "tools/lib/TrustedPath.h"

#ifndef TOVEL_TRACE_MESSAGES
#define TOVEL_TRACE_MESSAGES "/usr/share/tovelhost/trace-messages.txt"
#endif
#ifndef TOVEL_TRACE_MESSAGES_INSTALLED
#define TOVEL_TRACE_MESSAGES_INSTALLED "../share/tovelhost/trace-messages.txt"
#endif

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// An installed tracewatch finds the descriptions installed beside it (a
// relative place is taken from the program's folder); one in the build tree
// reads the build's file.
std::string DefaultMessagesFile() {
  std::error_code error;
  std::filesystem::path installed = TOVEL_TRACE_MESSAGES_INSTALLED;
  if (installed.is_relative()) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return TOVEL_TRACE_MESSAGES;
    installed = self.parent_path() / installed;
  }
  if (std::filesystem::is_regular_file(installed, error))
    return installed.lexically_normal().string();
  return TOVEL_TRACE_MESSAGES;
}

struct Options {
  std::string sessionName = "TovelTrace";
  unsigned long flags = 0xF;
  unsigned long level = 5;
  long pid = -1;
  long count = -1;
  long seconds = -1;
  std::string messagesFile;  // empty: the default one
  bool help = false;
};

const char kUsage[] =
    "usage: tracewatch [--session-name NAME] [--flags N] [--level N] [--pid N] [--count N]"
    " [--seconds N] [--messages FILE] [--help]\n";

const char kHelp[] =
    "Starts a trace session, enables the host's trace provider and prints each message of the\n"
    "hosts of this user as one line, \"time pid tid Series#number text\", every control\n"
    "character escaped (\\n, \\x1b, ...).\n"
    "  --session-name NAME  the session's name (default TovelTrace)\n"
    "  --flags N            0x1 failed steps, 0x2 failures with an HRESULT, 0x4 OK steps and\n"
    "                       values, 0x8 function entry and exit (default 0xF); 0 only listens\n"
    "  --level N            the level to enable (default 5)\n"
    "  --pid N              prints the messages of that process only\n"
    "  --count N            stops after N messages\n"
    "  --seconds N          stops after N seconds\n"
    "  --messages FILE      the message descriptions; by default those installed beside the\n"
    "                       program (read only when no one but this user or root can change\n"
    "                       them and their folders), else the build's\n"
    "  --help               prints this and exits\n"
    "To change the flags, stop tracewatch and start it again with the new --flags.\n"
    "Exit status: 0 when it stopped as asked; 1 when the session cannot be started, the\n"
    "provider cannot be enabled or the descriptions are malformed; 2 when the arguments are\n"
    "wrong.\n";

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help") {
      options->help = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    char* end = nullptr;
    if (name == "--session-name") {
      options->sessionName = value;
      continue;
    }
    if (name == "--messages") {
      options->messagesFile = value;
      continue;
    }
    long long number = std::strtoll(value, &end, 0);
    if (end == value || *end != 0 || number < 0) return false;
    if (name == "--flags")
      options->flags = static_cast<unsigned long>(number);
    else if (name == "--level")
      options->level = static_cast<unsigned long>(number);
    else if (name == "--pid")
      options->pid = static_cast<long>(number);
    else if (name == "--count")
      options->count = static_cast<long>(number);
    else if (name == "--seconds")
      options->seconds = static_cast<long>(number);
    else
      return false;
  }
  return options->flags <= 0xFFFFFFFFul && options->level <= 0xFF;
}

// The descriptions to print with: those of --messages, else the default file
// when it can be trusted (an empty set prints raw). False when the file is
// malformed, said on stderr.
bool LoadDescriptions(const Options& options, tovel::TraceDescriptions* descriptions,
                      std::string* used) {
  std::string file = options.messagesFile;
  if (file.empty()) {
    file = DefaultMessagesFile();
    const std::string problem = tovel::UntrustedPathProblem(file);
    if (!problem.empty()) {
      std::cerr << "tracewatch: not reading the message descriptions in " << file << ": " << problem
                << "; printing raw (name a file with --messages FILE)\n";
      return true;
    }
  }
  std::ifstream in(file);
  if (!in) {
    std::cerr << "tracewatch: no message descriptions in " << file << "; printing raw\n";
    return true;
  }
  std::string error;
  if (!tovel::ParseTraceDescriptions(in, file, descriptions, &error)) {
    std::cerr << "tracewatch: " << error << "\n";
    return false;
  }
  *used = file;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::cerr << kUsage;
    return 2;
  }
  if (options.help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  tovel::TraceDescriptions descriptions;
  std::string described;
  if (!LoadDescriptions(options, &descriptions, &described)) return 1;

  DWORD error = 0;
  auto session = TraceSession::Start(options.sessionName, &error);
  if (!session) {
    std::cerr << "tracewatch: cannot start session " << options.sessionName << " (error " << error
              << "): " << tovel::SessionStartProblem(error, tovel::ExamineTraceFolder()) << "\n";
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (options.flags != 0 &&
      session->EnableProvider(TraceControlGuid, static_cast<ULONG>(options.flags),
                              static_cast<UCHAR>(options.level)) != ERROR_SUCCESS) {
    const std::string block =
        etw::UserFolderPath() + "/" + etw::ControlBlockFileName(TraceControlGuid);
    std::cerr << "tracewatch: cannot enable the provider: "
              << tovel::EnableProblem(tovel::ExamineTraceFolder(),
                                      tovel::ControlBlockProblem(block))
              << "\n";
    return 1;
  }
  std::cerr << "tracewatch: session " << options.sessionName << " listening";
  if (!described.empty()) std::cerr << ", messages described by " << described;
  std::cerr << std::endl;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  long printed = 0;
  while (!g_stop && (options.count < 0 || printed < options.count)) {
    if (options.seconds >= 0 && std::chrono::steady_clock::now() >= deadline) break;
    // Lines go out together, and at once when no record waits.
    auto record = session->Receive(std::chrono::milliseconds(0));
    if (!record) {
      std::cout.flush();
      record = session->Receive(std::chrono::milliseconds(200));
    }
    if (!record ||
        (options.pid >= 0 && record->processId != static_cast<std::uint32_t>(options.pid)))
      continue;
    if (record->lostBefore != 0) std::cout << tovel::FormatLossLine(*record) << '\n';
    std::cout << tovel::FormatTraceLine(descriptions, *record) << '\n';
    ++printed;
  }
  return 0;
}

/*
 * Helpers the tracing tests share: session names unique across processes and calls, loops that
 * pull one process's records off a TraceSession, a polling wait, conversions between text and the
 * zero-terminated byte fields that records carry, and paths into the user's tracing folder built
 * from the etw naming functions. ReceiveUntil stops on time or on a predicate. Drain stops after a
 * quiet spell. Both loops drop records of other pids, and those records still use up time.
 */
#include "tests/support/TraceTestSupport.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/EtwControlBlock.h"
#include "platform/EtwFolder.h"
#include "platform/EtwSessionFiles.h"

namespace tracetest {

std::string UniqueSessionName(const std::string& tag) {
  // The counter is atomic and shared by all threads of the process, so no two calls get the same
  // number; the pid keeps names of different processes apart.
  static std::atomic<int> counter{0};
  return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

std::vector<TraceRecord> ReceiveUntil(TraceSession& session, std::uint32_t pid,
                                      const std::function<bool(const TraceRecord&)>& last,
                                      std::chrono::milliseconds timeout) {
  std::vector<TraceRecord> records;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each Receive gets only what is left of the overall timeout, so the loop never waits much
    // past the deadline, however many foreign records arrive.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto record = session.Receive(left);
    // An empty receive ends the loop with whatever was gathered so far.
    if (!record) break;
    if (record->processId != pid) continue;
    records.push_back(*record);
    // The matching record is kept before stopping, so it is the last element returned.
    if (last(records.back())) break;
  }
  return records;
}

std::vector<TraceRecord> Drain(TraceSession& session, std::uint32_t pid,
                               std::chrono::milliseconds quiet) {
  std::vector<TraceRecord> records;
  // Each Receive gets the full quiet span anew, and a record of any pid resets it. The loop ends
  // only after one span with no record at all, so steady traffic from other processes keeps it
  // running.
  while (auto record = session.Receive(quiet))
    if (record->processId == pid) records.push_back(*record);
  return records;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is tested before the deadline check, so it is tried at least once even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string NarrowField(const std::vector<std::uint8_t>& field) {
  // An empty field, or one without a trailing zero byte, yields an empty string; {'h','i',0} gives
  // "hi".
  if (field.empty() || field.back() != 0) return {};
  return std::string(field.begin(), field.end() - 1);
}

std::u16string WideField(const std::vector<std::uint8_t>& field) {
  // The field needs an even size of at least 2 that ends in a zero 16-bit unit; for example, 4
  // bytes {'a',0,0,0} give a one-character string.
  if (field.size() < 2 || field.size() % 2 != 0 || field[field.size() - 1] != 0 ||
      field[field.size() - 2] != 0)
    return {};
  std::u16string text(field.size() / 2 - 1, u'\0');
  std::memcpy(text.data(), field.data(), text.size() * 2);
  return text;
}

std::int32_t Int32Field(const std::vector<std::uint8_t>& field) {
  std::int32_t value = 0;
  // Any size other than exactly four bytes reads as 0, the same as a stored zero.
  if (field.size() == sizeof(value)) std::memcpy(&value, field.data(), sizeof(value));
  return value;
}

std::vector<std::uint8_t> NarrowBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

std::vector<std::uint8_t> WideBytes(const std::u16string& text) {
  // The extra zero unit is the terminator: 3 characters give (3+1)*2 = 8 bytes.
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

void WriteFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, so it is closed at the end of this statement, and write errors go
  // unreported.
  std::ofstream(file, std::ios::trunc) << content;
}

std::string ControlBlockPath(const GUID& controlGuid) {
  return etw::UserFolderPath() + "/" + etw::ControlBlockFileName(controlGuid);
}

std::string SessionRecordPath(const std::string& name) {
  const std::string file = etw::SessionRecordName(name);
  // An empty record name yields an empty path rather than the folder itself.
  return file.empty() ? std::string() : etw::UserFolderPath() + "/" + file;
}

void RemoveProviderControlBlock(const GUID& controlGuid) {
  // The result of unlink is ignored, so a block that is already gone is no error.
  unlink(ControlBlockPath(controlGuid).c_str());
}

}  // namespace tracetest

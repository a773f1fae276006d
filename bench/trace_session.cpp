// How a trace session keeps up with a host that traces at full speed: a
// sender thread sends a burst of records as fast as it can (never waiting,
// as a host sends), then one last record that it repeats until it goes out;
// the session receives until that one comes. Counters: records delivered per
// second, and the share of the records sent that arrived (each record that
// did not is counted as lost by the session, or the run fails).
//
// The "peer:0" side has 255 idle connections of the same user open beside
// the sender (the most a session keeps with it); the "peer:1" side none.
// Run both interleaved and compare their medians:
//
//   build/bench/trace_session --benchmark_enable_random_interleaving=true
//       --benchmark_repetitions=15 --benchmark_format=json > out.json
//   python3 scripts/bench-ratios.py out.json
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/Etw.h"
#include "platform/EtwSession.h"
#include "platform/EtwSessionFiles.h"
#include "platform/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 20000;
constexpr GUID kBurstSeries{
    0x7d1c2b10, 0x41a2, 0x4c55, {0x9e, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};
constexpr GUID kLastSeries{
    0x7d1c2b11, 0x41a2, 0x4c55, {0x9e, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};

// A step line of a usual length.
const std::string kLine =
    "[TovelKitHost.cpp(196)]:(MsgHandleProc -- WriteToNativeMessaging)\t\t--OK\n";

ULONG SendLine(TRACEHANDLE logger, const GUID& series) {
  return TraceMessage(logger, 0x2B, &series, 10, kLine.c_str(), kLine.size() + 1,
                      static_cast<const void*>(nullptr));
}

// Sends the burst at full speed, then the last record until it goes out
// (for 10 seconds at most); the count of records sent or dropped.
std::uint64_t SendBurst(TRACEHANDLE logger) {
  std::uint64_t tried = 0;
  for (int i = 0; i < kBurst; ++i, ++tried) SendLine(logger, kBurstSeries);
  const auto until = Clock::now() + 10s;
  for (++tried; SendLine(logger, kLastSeries) != ERROR_SUCCESS && Clock::now() < until; ++tried)
    std::this_thread::sleep_for(100us);
  return tried;
}

void BM_SessionTakesABurst(benchmark::State& state) {
  const bool withIdle = state.range(0) == 0;
  state.SetLabel(withIdle ? "255 idle connections" : "no idle connection");
  DWORD error = 0;
  auto session = TraceSession::Start("bench-" + std::to_string(getpid()), &error);
  if (!session) {
    state.SkipWithError(("no session, error " + std::to_string(error)).c_str());
    return;
  }
  std::vector<tovel::UniqueFd> idle;
  for (int i = 0; withIdle && i < 255; ++i) {
    int connectError = 0;
    idle.push_back(etw::ConnectToSession(session->LoggerHandle(), &connectError));
    if (!idle.back()) {
      state.SkipWithError(("no idle connection, error " + std::to_string(connectError)).c_str());
      return;
    }
    // The session takes them as they come: the queue of connections is short.
    session->Receive(0ms);
  }
  for (auto until = Clock::now() + 100ms; Clock::now() < until;) session->Receive(10ms);

  const auto pid = static_cast<std::uint32_t>(getpid());
  std::uint64_t sent = 0;
  std::uint64_t arrived = 0;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    std::uint64_t tried = 0;
    std::thread sender([&] { tried = SendBurst(session->LoggerHandle()); });
    bool last = false;
    while (!last) {
      const auto record = session->Receive(5s);
      if (!record) break;
      if (record->processId != pid) continue;
      last = record->series == kLastSeries;
      ++arrived;
      lost += record->lostBefore;
    }
    sender.join();
    sent += tried;
    if (!last || arrived + lost != sent) {
      state.SkipWithError(last ? "records were lost unseen" : "the last record never came");
      break;
    }
  }
  state.counters["delivered/s"] =
      benchmark::Counter(static_cast<double>(arrived), benchmark::Counter::kIsRate);
  state.counters["share"] = sent == 0 ? 0.0 : static_cast<double>(arrived) / sent;
}
BENCHMARK(BM_SessionTakesABurst)
    ->ArgName("peer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

}  // namespace

BENCHMARK_MAIN();

// Journal lines per second through the bridge status monitor's read-and-classify loop, against a
// bare getline and two find() calls over the same pipe. Both read the output of "cat" on one
// file of recorded bridge debug lines (two per forwarded message).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "kx/testsupport/temp_dir.hpp"
#include "kxcloudstatusmonitor/monitor.hpp"
#include "kxltbox/child_line_reader.hpp"

namespace {

// Two journal lines per message plus one closing line: 100001 lines per pass.
constexpr int MESSAGES = 50000;

// The function-local statics write the file once per process, on the first call, and keep the
// directory alive until exit, so both benchmarks read the same bytes.
const std::string& journal_file() {
  static kx::testsupport::TempDir dir;
  static const std::string path = [] {
    std::string text;
    for (int i = 0; i < MESSAGES; ++i) {
      // The stamp advances once every 100 messages: i = 250 gives 1700000002.
      const std::string stamp = std::to_string(1700000000 + i / 100);
      // Message ids cycle through 1..65535; i = 65535 wraps back to m1.
      text += stamp + ": Received PUBLISH from local.4770-QX3R7TZ5KW2M (d0, q1, r0, m" + std::to_string(i % 65535 + 1) +
              ", 'korvalune/device/HB4N8CD2LP6S/deviceInformation', ... (412 bytes))\n";
      text += stamp + ": Sending PUBACK to local.4770-QX3R7TZ5KW2M (m" + std::to_string(i % 65535 + 1) +
              ", rc0)\n";
    }
    // In the bare loop, this final line is the only one that matches either pattern.
    text += "1700000600: Received CONNACK on connection local.4770-QX3R7TZ5KW2M.\n";
    return dir.write("journal.txt", text);
  }();
  return path;
}

void BM_MonitorLoop(benchmark::State& state) {
  const std::string& file = journal_file();
  std::int64_t lines = 0;
  for (auto _ : state) {
    // Each iteration starts a fresh cat, so process start-up is timed in both benchmarks.
    kxltbox::ChildLineReader reader("cat", {file});
    int changes = 0;
    bool connected = false;
    while (const auto line = reader.next_line()) {
      ++lines;
      const auto next = kxcloudstatusmonitor::classify_line(*line);
      // Only changes of state are counted, not every line that classifies.
      if (next && *next != connected) {
        connected = *next;
        ++changes;
      }
    }
    benchmark::DoNotOptimize(changes);
  }
  // lines accumulates over all iterations, so items per second reads as lines per second.
  state.SetItemsProcessed(lines);
}

void BM_BareGetline(benchmark::State& state) {
  // The single quotes keep the path as one argument for the shell that popen runs.
  const std::string command = "cat '" + journal_file() + "'";
  std::int64_t lines = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char* buffer = nullptr;
    std::size_t capacity = 0;
    int changes = 0;
    // getline grows and reuses buffer across lines, and length includes the trailing newline.
    for (ssize_t length; (length = ::getline(&buffer, &capacity, pipe)) >= 0;) {
      ++lines;
      const std::string_view line(buffer, static_cast<std::size_t>(length));
      if (line.find("Received CONNACK on connection local") != std::string_view::npos ||
          line.find(" doing local SUBSCRIBE on topic korvalune/") != std::string_view::npos) {
        ++changes;
      }
    }
    std::free(buffer);
    ::pclose(pipe);
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(lines);
}

BENCHMARK(BM_MonitorLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareGetline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

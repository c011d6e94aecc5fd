// Network fetch of a 50 MB update package: the updater's curl, header skip and tar against the
// bare shell pipeline curl | tail | tar, both from the same loopback server.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "update_tools.hpp"

namespace {

namespace fs = std::filesystem;
// 50 MiB of random bytes, which bzip2 barely shrinks, so the served archive stays close to this
// size.
constexpr std::size_t PACKAGE_BYTES = 50 * 1024 * 1024;
const std::string HEADER = "1.3.0.0\n";

// Builds the served file once: a random payload is packed into a bzip2 tar, the header line and
// the archive are joined into www/package, and a Python HTTP server serves it on a free loopback
// port.
struct Server {
  Server() {
    const std::string pkg = dir.file("pkg");
    fs::create_directories(pkg);
    kx::utils::get_process_output(std::vector<std::string>{
        "sh", "-c", "head -c " + std::to_string(PACKAGE_BYTES) + " /dev/urandom > '" + pkg + "/4770-update.000'"});
    kx::utils::get_process_output(
        std::vector<std::string>{"tar", "cjf", dir.file("archive"), "-C", pkg, "."});
    // printf writes the header's first seven characters plus its own newline, so the file starts
    // with the same eight bytes as HEADER, which both fetchers must skip.
    kx::utils::get_process_output(std::vector<std::string>{
        "sh", "-c", "cd '" + dir.path() + "' && mkdir www && { printf '" + HEADER.substr(0, 7) +
                        "\\n'; cat archive; } > www/package"});
    port = kx::testsupport::free_port();
    server = std::make_unique<kx::testsupport::ChildProcess>(std::vector<std::string>{
        "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.file("www"),
        std::to_string(port)});
    // Waits until a HEAD request succeeds, so no timed iteration meets a server that is still
    // starting.
    kx::testsupport::wait_for([&] {
      return kx::utils::get_process_output(std::vector<std::string>{"curl", "-sI", "--url", url()}).first == 0;
    });
    // The size includes the header, so both benchmarks report throughput over the same bytes.
    size = fs::file_size(dir.file("www/package"));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/package"; }
  kx::testsupport::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<kx::testsupport::ChildProcess> server;
  std::uintmax_t size = 0;
};

// Function-local static: the server is built by whichever benchmark runs first and is then shared
// by all four registrations.
Server& server() {
  static Server instance;
  return instance;
}

void BM_UpdaterFetch(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    // A fresh target for each iteration, so every unpack writes into an empty directory.
    kx::testsupport::TempDir target;
    if (!kx::gateway::update_tools::download_and_unpack(s.url(), target.path())) {
      state.SkipWithError("unpacking failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

void BM_ShellPipeline(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    kx::testsupport::TempDir target;
    // tail -c +N starts its output at byte N; with the 8-byte header, N is 9, so tar's input
    // begins at the archive's first byte.
    const auto result = kx::utils::get_process_output("curl -s '" + s.url() + "' | tail -c +" +
                                                      std::to_string(HEADER.size() + 1) + " | tar -xjf - -C '" +
                                                      target.path() + "'");
    if (result.first != 0) {
      state.SkipWithError("pipeline failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

// Each benchmark is registered twice and the two alternate; every run has three iterations, timed
// by wall clock.
BENCHMARK(BM_UpdaterFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ShellPipeline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UpdaterFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ShellPipeline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The corpus runner of the normal build, in place of libFuzzer's main:
//   kxfuzz_corpus <target> <file or directory>...
// feeds every file of the given files and directories (sorted) to the named target once. CTest
// runs it as "<target>_fuzz_corpus" over fuzz/corpus/<target>/. When the target aborts or crashes
// on an input, the runner names the target and the file before the process dies of the signal.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace kx::fuzz {
namespace {

std::map<std::string, Entry>& registered_targets() {
  static std::map<std::string, Entry> targets;
  return targets;
}

// The line a crash writes: set before each input, read by the signal handler only.
std::string crash_report;
const char* volatile crash_report_text = nullptr;

void report_crash(int signal_number) {
  const char* text = crash_report_text;
  if (text != nullptr) {
    const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
  }
  ::raise(signal_number);  // the default action, reset on entry
}

void report_crashes() {
  struct sigaction action {};
  action.sa_handler = report_crash;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    ::sigaction(signal_number, &action, nullptr);
  }
}

std::vector<std::filesystem::path> corpus_files(int count, char** given_paths) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const fs::path given(given_paths[i]);
    if (fs::is_directory(given)) {
      for (const auto& entry : fs::recursive_directory_iterator(given)) {
        if (entry.is_regular_file()) {
          files.push_back(entry.path());
        }
      }
    } else {
      files.push_back(given);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

bool register_target(const char* name, Entry entry) {
  if (!registered_targets().emplace(name, entry).second) {
    std::fprintf(stderr, "fuzz target %s registered twice\n", name);
    std::abort();
  }
  return true;
}

}  // namespace kx::fuzz

int main(int argc, char** argv) {
  using namespace kx::fuzz;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <target> <corpus file or directory>...\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const auto target = registered_targets().find(name);
  if (target == registered_targets().end()) {
    std::fprintf(stderr, "unknown fuzz target \"%s\"; the targets are:", name.c_str());
    for (const auto& known : registered_targets()) {
      std::fprintf(stderr, " %s", known.first.c_str());
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  const auto files = corpus_files(argc - 2, argv + 2);
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files given\n");
    return 1;
  }
  report_crashes();
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    crash_report_text = nullptr;
    crash_report = "fuzz target " + name + " failed on " + file.string() + "\n";
    crash_report_text = crash_report.c_str();
    target->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  crash_report_text = nullptr;
  std::printf("%zu inputs run by %s\n", files.size(), name.c_str());
  return 0;
}

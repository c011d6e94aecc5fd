#pragma once

// The console report, then one line per pair of a case and its bare baseline run in the same
// process: "ratio <case> / <baseline>: <x>". With --benchmark_repetitions the medians are compared.
// By default the ratio is of speeds (the baseline's time per iteration divided by the case's), so
// 1 means as fast as the baseline and 0.5 half as fast; a pair may compare a counter instead.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kx::bench {

struct BaselinePair {
  std::string name;      // the case's benchmark name
  std::string baseline;  // the baseline's benchmark name
  std::string counter;   // empty: speed from the time per iteration; else the case's counter ÷ the baseline's
};

class BaselineRatioReporter : public benchmark::ConsoleReporter {
public:
  explicit BaselineRatioReporter(std::vector<BaselinePair> pairs)
      : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular), pairs(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      Figures& figures = results[run.benchmark_name()];
      figures.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto& [name, counter] : run.counters) {
        figures.counters[name] = counter.value;
      }
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    benchmark::ConsoleReporter::Finalize();
    for (const BaselinePair& pair : pairs) {
      const Figures* value = find(pair.name);
      const Figures* baseline = find(pair.baseline);
      if (value == nullptr || baseline == nullptr) {
        continue;
      }
      double ratio = 0.0;
      if (pair.counter.empty()) {
        ratio = value->seconds > 0.0 ? baseline->seconds / value->seconds : 0.0;
      } else {
        const double a = counter(*value, pair.counter);
        const double b = counter(*baseline, pair.counter);
        ratio = b > 0.0 ? a / b : 0.0;
      }
      std::printf("ratio %s / %s%s: %.3f\n", pair.name.c_str(), pair.baseline.c_str(),
                  pair.counter.empty() ? " (speed)" : (" (" + pair.counter + ")").c_str(), ratio);
    }
    std::fflush(stdout);
  }

private:
  struct Figures {
    double seconds = 0.0;
    std::map<std::string, double> counters;
  };

  const Figures* find(const std::string& name) const {
    for (const std::string& key : {name + "_median", name}) {
      const auto found = results.find(key);
      if (found != results.end()) {
        return &found->second;
      }
    }
    return nullptr;
  }

  static double counter(const Figures& figures, const std::string& name) {
    const auto found = figures.counters.find(name);
    return found == figures.counters.end() ? 0.0 : found->second;
  }

  std::vector<BaselinePair> pairs;
  std::map<std::string, Figures> results;
};

/// Runs the registered benchmarks with the ratio lines after the report.
inline int run_with_baseline_ratios(int argc, char** argv, std::vector<BaselinePair> pairs) {
  benchmark::Initialize(&argc, argv);
  BaselineRatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kx::bench

// Writer latency and CPU of variable writes under the model's tree lock while reader threads walk
// the tree under the shared lock, against std::shared_mutex with a thread-local recursion count.
//
// One case is one unmeasured pass, then up to 200 write passes at 100 Hz: the exclusive lock,
// set_value with ALL on 200 variables with 3 listeners each (one of them takes the lock shared
// again), the release. A case ends after 10 s at the latest: then the readers stop, so that a
// writer starved by them gets in and the case reports it ("cut_short" 1, the pass that waited counted with its wait). The
// counters give the writer's median, 99th percentile and worst latency of a pass and the CPU
// the writing thread spent per pass (getrusage RUSAGE_THREAD; a writer that spins while it waits
// spends about its latency). The ratio lines compare the tree lock with std::shared_mutex.

#include <benchmark/benchmark.h>

#include "baseline_ratio.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace {

using namespace kx::information_model;

constexpr int VARIABLES = 200;
constexpr int PASSES = 200;
constexpr auto PERIOD = std::chrono::milliseconds(10);
constexpr auto CASE_BUDGET = std::chrono::seconds(10);

// The tree's own lock.
class TreeLock {
public:
  explicit TreeLock(Domain& tree) : tree_(tree) {}
  void lock() { tree_.lock(); }
  void unlock() { tree_.unlock(); }
  void lock_shared() { tree_.lock_shared(); }
  void unlock_shared() { tree_.unlock_shared(); }

private:
  Domain& tree_;
};

// std::shared_mutex made recursive for its writer by a per-thread count of its holds.
class StdSharedLock {
public:
  explicit StdSharedLock(Domain&) {}
  void lock() {
    if (writer_holds++ == 0) {
      mutex_.lock();
    }
  }
  void unlock() {
    if (--writer_holds == 0) {
      mutex_.unlock();
    }
  }
  void lock_shared() {
    if (writer_holds > 0) {
      ++writer_holds;
      return;
    }
    mutex_.lock_shared();
  }
  void unlock_shared() {
    if (writer_holds > 0) {
      --writer_holds;
      return;
    }
    mutex_.unlock_shared();
  }

private:
  static thread_local int writer_holds;
  std::shared_mutex mutex_;
};

thread_local int StdSharedLock::writer_holds = 0;

std::chrono::microseconds thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

template <typename Lock>
void BM_WritePass(benchmark::State& state) {
  const int reader_count = static_cast<int>(state.range(0));
  Domain prototype(pattern_type::ANY, "", std::nullopt);
  for (int i = 0; i < VARIABLES; ++i) {
    prototype.put_variable("Units/U/v" + std::to_string(i), Variable(Value(0.0), ""), std::nullopt);
  }
  InformationModel model(prototype, nullptr);
  Domain& tree = model.get_information_tree();
  Lock lock(tree);

  std::atomic<std::uint64_t> notified{0};
  std::vector<Variable*> variables;
  for (int i = 0; i < VARIABLES; ++i) {
    Variable& v = tree.get_variable("Units/U/v" + std::to_string(i));
    v.insert_on_changed("count", [&](const Variable&, const Value&) { notified.fetch_add(1, std::memory_order_relaxed); });
    v.insert_on_changed("previous", [](const Variable& self, const Value& previous) {
      benchmark::DoNotOptimize(previous < self.get_value());
    });
    v.insert_on_changed("shared", [&](const Variable& self, const Value&) {
      lock.lock_shared();
      benchmark::DoNotOptimize(self.get_timestamp());
      lock.unlock_shared();
    });
    variables.push_back(&v);
  }

  const auto pass = [&](double n) {
    lock.lock();
    for (Variable* v : variables) {
      v->set_value(Value(n), CALLBACK_RESTRAIN::ALL, false);
    }
    lock.unlock();
  };
  // One pass unmeasured, the same for every case: the first pass of a process binds the symbols
  // of the pass and meets cold caches, which would weigh on whichever case runs first.
  pass(-1.0);

  std::vector<double> latencies;
  std::atomic<std::uint64_t> walks{0};
  bool cut_short = false;
  std::chrono::microseconds cpu{0};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < reader_count; ++r) {
      readers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          lock.lock_shared();
          double sum = 0;
          for (const ChildEntry& unit : tree.get_domain("Units").get_children()) {
            for (const ChildEntry& child : unit.tree->get_children()) {
              sum += static_cast<const Variable&>(*child.tree).get_value().get<double>();
            }
          }
          benchmark::DoNotOptimize(sum);
          lock.unlock_shared();
          walks.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    // Ends the readers at the case's deadline, so that a starved writer gets the lock.
    const auto deadline = std::chrono::steady_clock::now() + CASE_BUDGET;
    std::mutex watch_mutex;
    std::condition_variable watch_wake;
    bool passes_done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> watch(watch_mutex);
      if (!watch_wake.wait_until(watch, deadline, [&] { return passes_done; })) {
        stop = true;
      }
    });

    double n = 0;
    auto next = std::chrono::steady_clock::now();
    const auto cpu_start = thread_cpu();
    double total = 0;
    while (latencies.size() < static_cast<std::size_t>(PASSES)) {
      next += PERIOD;
      std::this_thread::sleep_until(next);
      n += 1;
      const auto start = std::chrono::steady_clock::now();
      pass(n);
      const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - start;
      total += latency.count();
      latencies.push_back(latency.count() * 1e6);
      if (std::chrono::steady_clock::now() >= deadline) {
        cut_short = true;
        break;
      }
    }
    cpu = std::chrono::duration_cast<std::chrono::microseconds>(thread_cpu() - cpu_start);
    {
      const std::lock_guard<std::mutex> watch(watch_mutex);
      passes_done = true;
    }
    watch_wake.notify_all();
    watchdog.join();
    stop = true;
    for (std::thread& reader : readers) {
      reader.join();
    }
    state.SetIterationTime(total);
  }

  std::sort(latencies.begin(), latencies.end());
  state.counters["passes"] = static_cast<double>(latencies.size());
  state.counters["cut_short"] = cut_short ? 1.0 : 0.0;
  state.counters["median_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["worst_us"] = latencies.back();
  state.counters["writer_cpu_us"] = static_cast<double>(cpu.count()) / static_cast<double>(latencies.size());
  state.counters["reader_walks"] = static_cast<double>(walks.load());
  benchmark::DoNotOptimize(notified.load());
}

BENCHMARK_TEMPLATE(BM_WritePass, TreeLock)->Arg(0)->Arg(2)->Arg(8)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_WritePass, StdSharedLock)->Arg(0)->Arg(2)->Arg(8)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  std::vector<kx::bench::BaselinePair> pairs;
  for (const char* readers : {"0", "2", "8"}) {
    for (const char* counter : {"worst_us", "p99_us", "writer_cpu_us"}) {
      pairs.push_back({std::string("BM_WritePass<TreeLock>/") + readers + "/iterations:1/manual_time",
                       std::string("BM_WritePass<StdSharedLock>/") + readers + "/iterations:1/manual_time", counter});
    }
  }
  return kx::bench::run_with_baseline_ratios(argc, argv, std::move(pairs));
}

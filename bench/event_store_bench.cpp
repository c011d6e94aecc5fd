// The event store against SQLite used directly with statements prepared once.
//
// Times are wall-clock: the store works on its own threads.
//
// 1. 10,000 add_event into a store without file (buffer 10, max 10,000) until count_events
//    returns, against raw INSERTs into an in-memory database of the same schema: events/s. Two
//    baselines: each INSERT in autocommit, and (like with like, since the store inserts each
//    drained batch in one transaction) batches of the store's buffer size, each in one transaction.
// 1b. 5,000 add_event into a store at its cap (max_events = N, N events stored before, buffer 10)
//     until count_events returns, for N = 1,000 to 30,000, against raw INSERTs into a table of N
//     rows: the insert rate should not fall as the store fills.
// 2. A 100-row page (ORDER BY id DESC LIMIT ?) and COUNT(*) over 10,000 rows, against the same
//    statements prepared raw: time per query.
// 3. One backup write of the whole database at 10,000 rows (a store with buffer 1 writes at every
//    insert: insert, id updates, trim, copy to "<file>.tmp", sync, rename), against sqlite3_backup
//    straight into the file: time per write and file bytes.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baseline_ratio.hpp"
#include "kx/information_model/event/event_dao.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::event;

constexpr int EVENTS = 10000;
// The store's buffer in the insert cases: it drains this many events per transaction.
constexpr int BATCH = 10;
const std::string DEVICE = "solvanta:///afa99b48-2059-5109-97f9-8fb274bdd08c/v2/items/common.Device/";
const std::string SCHEMA =
    "CREATE TABLE Event (id INTEGER UNIQUE PRIMARY KEY, timestamp VARCHAR, priority VARCHAR, kind VARCHAR,"
    "message VARCHAR, context VARCHAR, proceduralContext VARCHAR, subclass VARCHAR, typeId VARCHAR);"
    "CREATE TABLE EventID (event_id INTEGER);INSERT INTO EventID VALUES(0);"
    "CREATE TABLE DeliveredEventID (event_id INTEGER);INSERT INTO DeliveredEventID VALUES(0);";
const std::string PAGE =
    "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event "
    "ORDER BY id DESC LIMIT ?";
const std::string COUNT = "SELECT COUNT(*) FROM Event";

Event sample_event() {
  Event event{AbsolutePath(DEVICE)};
  event.timestamp = std::chrono::system_clock::now();
  event.priority = symbol_list::PRIORITY::Warn;
  event.message = "Speed above warning limit 150 rpm.";
  event.subclass = SUBCLASS_VALUE_ALARM;
  event.type_id = "1111000.4";
  return event;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

// A raw in-memory database of the store's schema.
struct RawDatabase {
  RawDatabase() {
    check(sqlite3_open(":memory:", &db), db);
    check(sqlite3_exec(db, SCHEMA.c_str(), nullptr, nullptr, nullptr), db);
    check(sqlite3_prepare_v2(db, "INSERT INTO Event VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);", -1, &insert, nullptr), db);
  }
  ~RawDatabase() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }

  void add(std::int64_t id, const Event& event) {
    const std::string timestamp = to_iso8601_string(event.timestamp);
    const std::string context = event.get_context().as_string();
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_text(insert, 2, timestamp.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, "Warn", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, "single", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, event.message.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, context.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 7, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 8, event.subclass.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 9, event.type_id.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
};

void fill(IEventDAO& store, int count) {
  const Event event = sample_event();
  for (int i = 0; i < count; ++i) {
    while (!store.add_event(event)) {
      store.count_events(COUNT);
    }
  }
  store.count_events(COUNT);
}

// 1. Inserts.
void BM_StoreAddEvents(benchmark::State& state) {
  const Event event = sample_event();
  std::int64_t refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      EventDAO store(std::nullopt, static_cast<std::uint32_t>(BATCH), std::nullopt, 10000u);
      state.ResumeTiming();
      for (int i = 0; i < EVENTS; ++i) {
        while (!store.add_event(event)) {
          ++refused;
          std::this_thread::yield();
        }
      }
      benchmark::DoNotOptimize(store.count_events(COUNT));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
  state.counters["refused_per_run"] = static_cast<double>(refused) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StoreAddEvents)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawInserts(benchmark::State& state) {
  const Event event = sample_event();
  for (auto _ : state) {
    state.PauseTiming();
    {
      RawDatabase raw;
      state.ResumeTiming();
      for (int i = 1; i <= EVENTS; ++i) {
        raw.add(i, event);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_RawInserts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RawBatchedInserts(benchmark::State& state) {
  const Event event = sample_event();
  for (auto _ : state) {
    state.PauseTiming();
    {
      RawDatabase raw;
      state.ResumeTiming();
      for (int i = 1; i <= EVENTS; i += BATCH) {
        check(sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr), raw.db);
        for (int j = i; j < i + BATCH && j <= EVENTS; ++j) {
          raw.add(j, event);
        }
        check(sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr), raw.db);
      }
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * EVENTS);
}
BENCHMARK(BM_RawBatchedInserts)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// 1b. Inserts into a store at its cap.
constexpr int FILL_INSERTS = 5000;

void BM_StoreAddAtFill(benchmark::State& state) {
  const auto stored = static_cast<std::uint32_t>(state.range(0));
  EventDAO store(std::nullopt, 10u, std::nullopt, stored);
  fill(store, static_cast<int>(stored));
  const Event event = sample_event();
  for (auto _ : state) {
    for (int i = 0; i < FILL_INSERTS; ++i) {
      while (!store.add_event(event)) {
        std::this_thread::yield();
      }
    }
    benchmark::DoNotOptimize(store.count_events(COUNT));
  }
  state.SetItemsProcessed(state.iterations() * FILL_INSERTS);
}
BENCHMARK(BM_StoreAddAtFill)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

void BM_RawInsertAtFill(benchmark::State& state) {
  const auto stored = static_cast<int>(state.range(0));
  RawDatabase raw;
  const Event event = sample_event();
  std::int64_t id = 0;
  while (id < stored) {
    raw.add(++id, event);
  }
  for (auto _ : state) {
    for (int i = 0; i < FILL_INSERTS; ++i) {
      raw.add(++id, event);
    }
  }
  state.SetItemsProcessed(state.iterations() * FILL_INSERTS);
}
BENCHMARK(BM_RawInsertAtFill)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)
    ->Iterations(3)->UseRealTime();

// 2. Queries over 10,000 rows.
void BM_StorePage(benchmark::State& state) {
  EventDAO store(std::nullopt, 10u, std::nullopt, 10000u);
  fill(store, EVENTS);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get_events(PAGE, {std::int64_t{100}}));
  }
}
BENCHMARK(BM_StorePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StoreCount(benchmark::State& state) {
  EventDAO store(std::nullopt, 10u, std::nullopt, 10000u);
  fill(store, EVENTS);
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.count_events(COUNT));
  }
}
BENCHMARK(BM_StoreCount)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawPage(benchmark::State& state) {
  RawDatabase raw;
  const Event event = sample_event();
  for (int i = 1; i <= EVENTS; ++i) {
    raw.add(i, event);
  }
  sqlite3_stmt* page = nullptr;
  check(sqlite3_prepare_v2(raw.db, PAGE.c_str(), -1, &page, nullptr), raw.db);
  for (auto _ : state) {
    sqlite3_bind_int64(page, 1, 100);
    std::vector<std::string> texts;
    while (sqlite3_step(page) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(page, 0));
      for (int c = 1; c < 9; ++c) {
        texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(page, c)));
      }
    }
    sqlite3_reset(page);
    benchmark::DoNotOptimize(texts);
  }
  sqlite3_finalize(page);
}
BENCHMARK(BM_RawPage)->Unit(benchmark::kMicrosecond);

void BM_RawCount(benchmark::State& state) {
  RawDatabase raw;
  const Event event = sample_event();
  for (int i = 1; i <= EVENTS; ++i) {
    raw.add(i, event);
  }
  sqlite3_stmt* count = nullptr;
  check(sqlite3_prepare_v2(raw.db, COUNT.c_str(), -1, &count, nullptr), raw.db);
  for (auto _ : state) {
    sqlite3_step(count);
    benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
    sqlite3_reset(count);
  }
  sqlite3_finalize(count);
}
BENCHMARK(BM_RawCount)->Unit(benchmark::kMicrosecond);

// 3. Backup writes at 10,000 rows.
double file_bytes(const std::string& file) {
  struct stat status {};
  return ::stat(file.c_str(), &status) == 0 ? static_cast<double>(status.st_size) : 0.0;
}

void write_raw_file(const std::string& file, RawDatabase& raw) {
  sqlite3* out = nullptr;
  check(sqlite3_open(file.c_str(), &out), out);
  sqlite3_backup* backup = sqlite3_backup_init(out, "main", raw.db, "main");
  sqlite3_backup_step(backup, -1);
  check(sqlite3_backup_finish(backup), out);
  sqlite3_close(out);
}

void BM_StoreBackupWrite(benchmark::State& state) {
  kx::testsupport::TempDir dir;
  const std::string file = dir.file("events.sqlite");
  {
    RawDatabase raw;
    const Event event = sample_event();
    for (int i = 1; i <= EVENTS; ++i) {
      raw.add(i, event);
    }
    sqlite3_exec(raw.db, "UPDATE EventID SET event_id = 10000", nullptr, nullptr, nullptr);
    write_raw_file(file, raw);
  }
  // Buffer 1: every insert writes the whole state and copies the database into the file.
  EventDAO store(file, 1u, std::nullopt, 10000u);
  const Event event = sample_event();
  for (auto _ : state) {
    store.add_event(event);
    benchmark::DoNotOptimize(store.count_events(COUNT));
  }
  state.counters["bytes"] = file_bytes(file);
}
BENCHMARK(BM_StoreBackupWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawBackupWrite(benchmark::State& state) {
  kx::testsupport::TempDir dir;
  const std::string file = dir.file("events.sqlite");
  RawDatabase raw;
  const Event event = sample_event();
  for (int i = 1; i <= EVENTS; ++i) {
    raw.add(i, event);
  }
  for (auto _ : state) {
    write_raw_file(file, raw);
  }
  state.counters["bytes"] = file_bytes(file);
}
BENCHMARK(BM_RawBackupWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  std::vector<kx::bench::BaselinePair> pairs{
      {"BM_StoreAddEvents/iterations:5/real_time", "BM_RawInserts/iterations:5/real_time", ""},
      {"BM_StoreAddEvents/iterations:5/real_time", "BM_RawBatchedInserts/iterations:5/real_time", ""},
      {"BM_StorePage/real_time", "BM_RawPage", ""},
      {"BM_StoreCount/real_time", "BM_RawCount", ""},
      {"BM_StoreBackupWrite/real_time", "BM_RawBackupWrite/real_time", ""},
  };
  for (const char* stored : {"1000", "3000", "10000", "30000"}) {
    pairs.push_back({std::string("BM_StoreAddAtFill/") + stored + "/iterations:3/real_time",
                     std::string("BM_RawInsertAtFill/") + stored + "/iterations:3/real_time", ""});
  }
  // Flat as it fills: the rate at 30,000 stored events against the rate at 1,000.
  pairs.push_back({"BM_StoreAddAtFill/30000/iterations:3/real_time", "BM_StoreAddAtFill/1000/iterations:3/real_time", ""});
  return kx::bench::run_with_baseline_ratios(argc, argv, std::move(pairs));
}

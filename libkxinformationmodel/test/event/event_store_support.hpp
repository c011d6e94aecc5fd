#pragma once

// Helpers of the event store tests: events, the backup file read and written with the C interface
// of SQLite, long queries, and the logged records of a test broker.

#include <pthread.h>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/information_model/event/event.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"
#include "mqtt_listener.hpp"

namespace kx::information_model::event::test {

inline const std::string DEVICE = "solvanta:///afa99b48-2059-5109-97f9-8fb274bdd08c/v2/items/common.Device/";
inline const std::string ALL_COLUMNS =
    "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event";

inline Event make_event(const std::string& message,
                        symbol_list::PRIORITY priority = symbol_list::PRIORITY::Info) {
  Event event{AbsolutePath(DEVICE)};
  event.message = message;
  event.priority = priority;
  event.timestamp = std::chrono::system_clock::now();
  return event;
}

/// A connection of the C interface to a database file.
class SqliteFile {
public:
  explicit SqliteFile(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      const std::string reason = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error("cannot open " + path + ": " + reason);
    }
  }
  ~SqliteFile() { sqlite3_close(db); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string reason = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + reason);
    }
  }

  /// Every row, each column as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      const std::string reason = sqlite3_errmsg(db);
      sqlite3_finalize(statement);
      throw std::runtime_error(sql + ": " + reason);
    }
    std::vector<std::vector<std::string>> result;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }

  /// The first column of every row, as integers.
  std::vector<std::int64_t> column(const std::string& sql) {
    std::vector<std::int64_t> values;
    for (const auto& row : rows(sql)) {
      values.push_back(std::stoll(row.at(0)));
    }
    return values;
  }

  std::int64_t value(const std::string& sql) { return column(sql).at(0); }

private:
  sqlite3* db = nullptr;
};

/// Ids of the file's events, its EventID and its DeliveredEventID value.
struct FileState {
  std::vector<std::int64_t> ids;
  std::int64_t event_id;
  std::int64_t delivered;
};

inline FileState read_file_state(const std::string& path) {
  SqliteFile file(path, SQLITE_OPEN_READONLY);
  return {file.column("SELECT id FROM Event ORDER BY id"), file.value("SELECT event_id FROM EventID"),
          file.value("SELECT event_id FROM DeliveredEventID")};
}

/// A query over no table that keeps SQLite busy for roughly the given time on this machine.
inline std::string long_query(std::chrono::milliseconds duration) {
  static const double rows_per_ms = [] {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 2000000) SELECT count(*) FROM c",
                 nullptr, nullptr, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sqlite3_close(db);
    return 2000000 / std::max(ms, 1.0);
  }();
  const auto rows = static_cast<long long>(rows_per_ms * static_cast<double>(duration.count()));
  return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT " + std::to_string(rows) +
         ") SELECT count(*) FROM c";
}

/// CPU time the thread has used.
inline std::chrono::nanoseconds cpu_time(std::thread& thread) {
  clockid_t clock;
  timespec now{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) {
    return {};
  }
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

/// Waits until the thread is busy computing (it holds the store's database then).
inline bool wait_until_busy(std::thread& thread) {
  return kx::testsupport::wait_for([&] { return cpu_time(thread) > std::chrono::milliseconds(30); });
}

/// The test broker of this process; the process logger publishes its records there.
inline kx::testsupport::MosquittoBroker& log_broker() {
  static kx::testsupport::MosquittoBroker broker;
  static const bool rooted = (broker.use_as_root(), true);
  (void)rooted;
  return broker;
}

/// Records the log messages published from now on, by level ("error", "warning", ...).
class LogRecorder {
public:
  LogRecorder() : listener(log_broker(), "com/korvalune/gateway/log/live/#") {}

  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> result;
    for (const auto& message : listener.messages()) {
      if (message.topic.rfind("com/korvalune/gateway/log/live/" + level + "/", 0) == 0) {
        result.push_back(nlohmann::json::parse(message.payload).at("message").get<std::string>());
      }
    }
    return result;
  }

  bool wait_for(const std::string& level, std::size_t count,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return kx::testsupport::wait_for([&] { return messages(level).size() >= count; }, deadline);
  }

private:
  kx::gateway::test::MqttListener listener;
};

} // namespace kx::information_model::event::test

#pragma once

// Helpers of the event store tests: events, the backup file read and written with the C interface
// of SQLite, a gate that holds the database, and the logged records of a test broker.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"
#include "kx/testsupport/mqtt_probe.hpp"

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

/// Holds the store's database for as long as the test wants: "SELECT kx_test_gate()" blocks inside
/// SQLite until the gate is opened (or a minute has passed). The function is registered on every
/// connection the process opens from now on, the store's own included.
class QueryGate {
public:
  static constexpr const char* QUERY = "SELECT kx_test_gate()";

  QueryGate() {
    static const bool registered = [] {
      return sqlite3_auto_extension(reinterpret_cast<void (*)()>(&register_function)) == SQLITE_OK;
    }();
    EXPECT_TRUE(registered);
    std::lock_guard<std::mutex> lock(state().mutex);
    state().open = false;
    state().entered = 0;
  }
  ~QueryGate() { open(); }

  /// Waits until a query is inside the gate (it holds the database then).
  bool wait_until_entered(std::size_t count = 1) {
    std::unique_lock<std::mutex> lock(state().mutex);
    return state().changed.wait_for(lock, std::chrono::seconds(10), [&] { return state().entered >= count; });
  }

  void open() {
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      state().open = true;
    }
    state().changed.notify_all();
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    std::size_t entered = 0;
  };
  static State& state() {
    static State shared;
    return shared;
  }

  static void gate(sqlite3_context* context, int, sqlite3_value**) {
    std::unique_lock<std::mutex> lock(state().mutex);
    ++state().entered;
    state().changed.notify_all();
    state().changed.wait_for(lock, std::chrono::minutes(1), [] { return state().open; });
    sqlite3_result_int(context, 0);
  }

  static int register_function(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "kx_test_gate", 0, SQLITE_UTF8, nullptr, &gate, nullptr, nullptr);
  }
};

/// The test broker of this process; the process logger publishes its records there (KX_ROOT is
/// set on every call: each test starts with the environment as the test process had it).
inline kx::testsupport::MosquittoBroker& log_broker() {
  static kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();
  return broker;
}

/// Records the log messages published from now on, by level ("error", "warning", ...).
class LogRecorder {
public:
  LogRecorder() : listener(log_broker(), {"com/korvalune/gateway/log/live/#"}) {
    // The process logger's connection, made now while the listener keeps the client library awake
    // (made at the first record instead, it would take seconds to connect).
    kx::testsupport::connect_beside(listener, [] { gateway::MqttLogger::get(); });
  }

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
  kx::testsupport::MqttProbe listener;
};

} // namespace kx::information_model::event::test

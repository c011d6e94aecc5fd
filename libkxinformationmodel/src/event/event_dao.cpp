/*
 * Keeps events in an in-memory SQLite database and mirrors it to an optional backup file.
 * queue_event numbers each event under accept_mutex and pushes it onto a queue. A processing
 * thread copies all waiting events, inserts them in one transaction under database_mutex, records
 * its progress and only then pops them, so queries that wait for the queue to empty see them.
 * buffer_events decides when the id counters and the trimmed table are written and the database is
 * copied to the file, either after stores or on a backup thread's interval. Log records gathered
 * under database_mutex are emitted only after it is released.
 */
#include "kx/information_model/event/event_dao.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>
#include <fmt/format.h>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/gateway/utils/file.hpp"

namespace kx::information_model::event {

namespace kw = Poco::Data::Keywords;

namespace {

// Each id table gets exactly one row, which the UPDATE statements below overwrite in place;
// unusable_reason rejects a backup file that breaks this.
const std::string CREATE_TABLES =
    "CREATE TABLE Event (id INTEGER UNIQUE PRIMARY KEY, timestamp VARCHAR, priority VARCHAR, kind VARCHAR,"
    "message VARCHAR, context VARCHAR, proceduralContext VARCHAR, subclass VARCHAR, typeId VARCHAR);"
    "CREATE TABLE EventID (event_id INTEGER);INSERT INTO EventID VALUES(0);"
    "CREATE TABLE DeliveredEventID (event_id INTEGER);INSERT INTO DeliveredEventID VALUES(0);";
const std::string UPDATE_EVENT_ID = "UPDATE EventID SET event_id = ?";
const std::string UPDATE_DELIVERED_EVENT_ID = "UPDATE DeliveredEventID SET event_id = ?";
const std::string INSERT_EVENT = "INSERT INTO Event VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
// Deletes the oldest rows up to the one at the offset (counted from the oldest): one range of the key.
const std::string TRIM_OLDEST = "DELETE FROM Event WHERE id <= (SELECT id FROM Event ORDER BY id LIMIT 1 OFFSET ?);";
// Query statements kept compiled; beyond this many different texts the kept ones are dropped.
constexpr std::size_t MAX_KEPT_QUERIES = 32;

// Longest wait of the destructor for the accepted events to be inserted.
constexpr std::chrono::seconds DRAIN_TIME{5};

// Severity of a record collected while a mutex is held and emitted later.
enum class Level { warning, error };

struct LogRecord {
  Level level;
  std::string text;
};

// Hands the records to the process logger. Logging never fails the store: a logger that cannot be
// built or reached only loses the records.
void emit(const std::vector<LogRecord>& records) noexcept {
  // The logger is fetched inside the try for each record, so a logger that fails loses only that
  // record and never escapes this noexcept function.
  for (const auto& record : records) {
    try {
      const auto logger = gateway::MqttLogger::get();
      if (record.level == Level::error) {
        logger->error("{}", record.text);
      } else {
        logger->warn("{}", record.text);
      }
    } catch (...) {
    }
  }
}

// Turns an enum value into its symbol name. An index at or beyond SIZE throws invalid_argument,
// which store_events catches so that only that one event is skipped.
template <typename E>
std::string symbol_text(E value) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= symbol_list::SymbolList<E>::SIZE) {
    throw std::invalid_argument("Unknown symbol value.");
  }
  return std::string(symbol_list::symbol_name<E>(index));
}

// Reads errno, so it must be called straight after the failing system call, before another call
// can change errno.
std::string system_error_text() { return std::strerror(errno); }

// A connection of the C interface, for the backup file itself.
class RawDatabase {
public:
  RawDatabase() = default;
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  ~RawDatabase() { close(); }

  // Empty on success, else the reason.
  std::string open(const std::string& file, int flags) {
    // sqlite3_open_v2 may leave a handle even on failure. The message is then taken from that
    // handle, and close() frees it.
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      close();
      return reason;
    }
    return {};
  }

  // When sqlite3_close refuses (for example while statements are still unfinalised), its reason is
  // kept and sqlite3_close_v2 defers the close. db is reset to null in every case.
  std::string close() {
    std::string reason;
    if (db != nullptr && sqlite3_close(db) != SQLITE_OK) {
      reason = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
    }
    db = nullptr;
    return reason;
  }

  sqlite3* handle() const { return db; }

private:
  sqlite3* db = nullptr;
};

// A statement of the C interface, compiled once and run many times. Failures raise
// EventDAOException with the database's reason.
class PreparedStatement {
public:
  PreparedStatement() = default;
  // A failed prepare may leave statement null; finalising null is harmless, so the cleanup needs
  // no check.
  PreparedStatement(sqlite3* db, const std::string& text) : db(db) {
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      std::string reason = sqlite3_errmsg(db);
      sqlite3_finalize(statement);
      throw EventDAOException(reason);
    }
  }
  // The source gives up its statement, so its destructor finalises nothing.
  PreparedStatement(PreparedStatement&& other) noexcept
      : db(other.db), statement(std::exchange(other.statement, nullptr)) {}
  // Finalises the statement it holds before taking the other's. The destructor assigns empty
  // statements this way to finalise them before the session closes.
  PreparedStatement& operator=(PreparedStatement&& other) noexcept {
    if (this != &other) {
      sqlite3_finalize(statement);
      db = other.db;
      statement = std::exchange(other.statement, nullptr);
    }
    return *this;
  }
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  ~PreparedStatement() { sqlite3_finalize(statement); }

  sqlite3_stmt* get() const { return statement; }

  void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(statement, index, value)); }
  void bind(int index, double value) { check(sqlite3_bind_double(statement, index, value)); }
  /// The text must stay unchanged until the statement has run.
  void bind(int index, const std::string& value) {
    // With SQLITE_STATIC SQLite keeps only the pointer, hence the rule that the string must
    // outlive the run.
    check(sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC));
  }

  /// One step: true for a row, false at the end.
  bool step() {
    // Any result other than a row or the end, such as busy or a constraint failure, becomes an
    // exception carrying the connection's message.
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc != SQLITE_DONE) {
      throw EventDAOException(sqlite3_errmsg(db));
    }
    return false;
  }

  /// Runs to the end; the statement is ready again afterwards, also when it failed.
  void run() {
    // The Reset is built before stepping, so a step that throws still leaves the statement reset
    // and unbound.
    const Reset reset(*this);
    while (step()) {
    }
  }

  /// The column's text up to its first zero byte (stored texts hold none).
  std::string text(int column) const {
    // sqlite3_column_text returns null for an SQL NULL, which becomes an empty string.
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
  }

  /// Resets the statement and clears its values when the scope ends.
  class Reset {
  public:
    explicit Reset(PreparedStatement& statement) : owner(statement) {}
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;
    ~Reset() {
      // Clearing the bindings drops the pointers to strings bound with SQLITE_STATIC, which may no
      // longer exist once the caller's scope ends.
      sqlite3_reset(owner.statement);
      sqlite3_clear_bindings(owner.statement);
    }

  private:
    PreparedStatement& owner;
  };

private:
  void check(int rc) const {
    if (rc != SQLITE_OK) {
      throw EventDAOException(sqlite3_errmsg(db));
    }
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
};

// Copies the whole database "main" of from into to. Empty on success, else the reason.
std::string copy_database(sqlite3* from, sqlite3* to) {
  // Uses SQLite's online backup. Stepping with -1 copies every page at once, and the destination's
  // previous content is replaced.
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) {
    return sqlite3_errmsg(to);
  }
  const int step = sqlite3_backup_step(backup, -1);
  // finish runs even after a failed step, so the backup object is always released. A step error is
  // reported ahead of a finish error.
  const int finish = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE) {
    return sqlite3_errstr(step);
  }
  if (finish != SQLITE_OK) {
    return sqlite3_errmsg(to);
  }
  return {};
}

// Why the backup file cannot be loaded, or nothing when it holds the store's three tables with one
// integer row in each id table.
std::optional<std::string> unusable_reason(const std::string& file) {
  // Opened read-only, so checking never changes the file.
  RawDatabase database;
  if (auto reason = database.open(file, SQLITE_OPEN_READONLY); !reason.empty()) {
    return reason;
  }
  sqlite3* db = database.handle();

  // Runs the query and returns the types and integer values of the first column of every row.
  struct Column {
    std::vector<int> types;
    std::vector<sqlite3_int64> values;
    std::string first_text;
  };
  // Collects column 0 of every row: its SQLite type and its integer value. The text is kept from
  // the first row only, which is where quick_check reports its result.
  auto run = [db](const char* sql, Column& column) -> std::optional<std::string> {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      std::string reason = sqlite3_errmsg(db);
      sqlite3_finalize(statement);
      return reason;
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (sqlite3_column_count(statement) > 0) {
        column.types.push_back(sqlite3_column_type(statement, 0));
        column.values.push_back(sqlite3_column_int64(statement, 0));
        if (column.types.size() == 1) {
          const unsigned char* text = sqlite3_column_text(statement, 0);
          column.first_text = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
      }
    }
    std::optional<std::string> reason;
    if (rc != SQLITE_DONE) {
      reason = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    return reason;
  };

  Column check;
  if (auto reason = run("PRAGMA quick_check", check)) {
    return reason;
  }
  // A missing first row leaves first_text empty, which also counts as a failed check.
  if (check.first_text != "ok") {
    return check.first_text.empty() ? std::string("integrity check failed") : check.first_text;
  }
  Column columns;
  // LIMIT 0 returns no rows, but compiling fails when the table or any named column is missing.
  if (auto reason = run("SELECT id, timestamp, priority, kind, message, context, proceduralContext, "
                        "subclass, typeId FROM Event LIMIT 0",
                        columns)) {
    return reason;
  }
  // The store's insert must compile against the file's event table (its columns).
  sqlite3_stmt* insert = nullptr;
  // Only compiling matters here, so the statement is finalised at once. A table whose column count
  // does not fit the nine values fails at this point.
  const int prepared = sqlite3_prepare_v2(db, INSERT_EVENT.c_str(), -1, &insert, nullptr);
  sqlite3_finalize(insert);
  if (prepared != SQLITE_OK) {
    return std::string(sqlite3_errmsg(db));
  }
  for (const char* table : {"EventID", "DeliveredEventID"}) {
    Column ids;
    if (auto reason = run(fmt::format("SELECT event_id FROM {}", table).c_str(), ids)) {
      return reason;
    }
    // Two rows, no row, or a text or NULL value each make the file unusable; exactly one row of
    // INTEGER type passes.
    if (ids.types.size() != 1 || ids.types[0] != SQLITE_INTEGER) {
      return fmt::format("table {} does not hold one integer row", table);
    }
  }
  return std::nullopt;
}

// Replaces the file with a copy of the database, never in place: the copy goes to "<file>.tmp" in
// the same directory, is synced and renamed over the file, then the directory is synced. The file
// is always either the previous or the new complete database. Empty on success, else the reason.
std::string write_backup(sqlite3* memory, const std::string& file) {
  // A leftover temporary from an earlier failed run is removed, so the copy starts from an empty
  // file.
  const std::string temporary = file + ".tmp";
  ::unlink(temporary.c_str());
  {
    RawDatabase copy;
    std::string reason = copy.open(temporary, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (reason.empty()) {
      // The temporary file is synced as a whole below; it needs no journal of its own.
      char* error = nullptr;
      if (sqlite3_exec(copy.handle(), "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF;", nullptr, nullptr,
                       &error) != SQLITE_OK) {
        reason = error != nullptr ? error : sqlite3_errmsg(copy.handle());
      }
      sqlite3_free(error);
    }
    if (reason.empty()) {
      reason = copy_database(memory, copy.handle());
    }
    if (reason.empty()) {
      // The result of close is checked as well; a failing close counts as a failed copy.
      reason = copy.close();
    }
    // On any failure the partial temporary file is deleted and the existing file is left as it
    // was.
    if (!reason.empty()) {
      copy.close();
      ::unlink(temporary.c_str());
      return reason;
    }
  }
  // Only std::system_error becomes a returned reason; any other exception propagates to the
  // caller.
  try {
    kx::utils::commit_file_atomically(temporary, file);
  } catch (const std::system_error& error) {
    return error.code().message();
  }
  return "";
}

void register_connector() {
  // call_once makes Poco register the SQLite connector once, however many stores are built and on
  // whichever threads.
  static std::once_flag once;
  std::call_once(once, [] { Poco::Data::SQLite::Connector::registerConnector(); });
}

} // namespace

// Owns the database, the queue and both threads; EventDAO forwards to it and checks for a
// moved-from state first.
class EventDAO::Implementation {
public:
  Implementation(std::optional<std::string> database_file, std::optional<std::uint32_t> buffer_size,
                 std::optional<std::chrono::seconds> backup_interval, std::optional<std::uint32_t> max_events);
  Implementation(const Implementation&) = delete;
  Implementation& operator=(const Implementation&) = delete;
  ~Implementation();

  // The clock of the destructor's wait for the accepted events.
  std::shared_ptr<kx::utils::Clock> drain_clock = kx::utils::Clock::real();

  std::optional<std::int64_t> queue_event(const Event& event);
  std::vector<Event> get_events(const std::string& statement, const std::vector<QueryParameter>& parameters);
  std::uint32_t count_events(const std::string& statement, const std::vector<QueryParameter>& parameters);
  void clear();
  // Marks the state as changed, so the delivered id reaches the database and the file with the
  // next write even when no new event arrives.
  void set_highest_event_id_delivered(std::int64_t id) {
    highest_event_id_delivered = id;
    state_changed = true;
  }
  std::int64_t get_highest_event_id_delivered() const { return highest_event_id_delivered; }

private:
  bool load_backup_file();
  void processing_loop();
  void backup_loop();
  void store_events(const std::vector<Event>& events);
  void prepare_statements();
  PreparedStatement& query_statement(const std::string& statement, const std::vector<QueryParameter>& parameters);
  void buffer_events();
  void write_state(std::uint32_t event_id);
  void copy_to_file();
  void stop_threads();
  // Recomputes stored_events from the table after changes whose row count is not tracked: a
  // rollback, or a query that writes.
  void recount() {
    PreparedStatement count(db, "SELECT COUNT(*) FROM Event");
    stored_events = count.step() ? sqlite3_column_int64(count.get(), 0) : 0;
  }
  void wait_for_drain();
  std::vector<LogRecord> take_logs() { return std::exchange(pending_logs, {}); }

  // Highest number handed out to an accepted event; written under accept_mutex.
  std::atomic<std::uint32_t> current_event_id{0};
  // Owns the in-memory connection; db is its raw handle, used by the prepared statements.
  std::unique_ptr<Poco::Data::Session> session;
  // Under database_mutex: the statements of the store's own work, compiled once, the query
  // statements by text, and the number of rows in the event table.
  sqlite3* db = nullptr;
  PreparedStatement insert_event;
  PreparedStatement update_event_id;
  PreparedStatement update_delivered_event_id;
  PreparedStatement trim_oldest;
  PreparedStatement begin_transaction;
  PreparedStatement commit_transaction;
  std::unordered_map<std::string, PreparedStatement> queries;
  std::int64_t stored_events = 0;
  std::mutex database_mutex;
  // Starts set, so the constructor's buffer_events writes the state and copies to the file at
  // once.
  std::atomic<bool> state_changed{true};
  std::optional<std::string> database_file;
  std::optional<std::uint32_t> buffer_size;
  // With buffer_size, the stored EventID is a reservation ahead of the current number. For
  // example, current 25 with size 10 stores 35, so the file need not be written for every event.
  std::uint32_t reserved_event_id = 0;
  // -1 means no event has been delivered yet.
  std::atomic<std::int64_t> highest_event_id_delivered{-1};
  std::optional<std::chrono::seconds> backup_interval;
  std::chrono::steady_clock::time_point next_backup_time{};
  std::atomic<bool> stop_requested{false};
  std::condition_variable backup_wakeup;
  std::thread backup_thread;
  std::optional<std::uint32_t> max_events;
  std::thread processing_thread;
  gateway::ConcurrentQueue<Event, 100> queue;

  // Acceptance: numbering and pushing are one step; the destructor ends acceptance under it.
  std::mutex accept_mutex;
  bool accepting = true;
  // Atomic because queries read it without accept_mutex.
  std::atomic<bool> shutting_down{false};

  // Number of the last event the processing thread has finished with (stored or failed).
  std::mutex progress_mutex;
  std::condition_variable progress_changed;
  // Guarded by progress_mutex and signalled through progress_changed; the destructor waits for it
  // to reach the last accepted number.
  std::uint32_t processed_event_id = 0;

  // Under database_mutex: records to log once the mutex is released, and whether the last copy
  // to the file failed (a run of failures is reported once).
  std::vector<LogRecord> pending_logs;
  bool copy_failing = false;

  // Queries and clear calls in progress; the destructor waits for them to leave.
  std::mutex calls_mutex;
  std::condition_variable calls_left;
  int active_calls = 0;

  // Counts a query or clear for its whole duration, exceptions included, so the destructor cannot
  // finalise statements while one is still running.
  class CallGuard {
  public:
    explicit CallGuard(Implementation& implementation) : owner(implementation) {
      std::lock_guard<std::mutex> lock(owner.calls_mutex);
      ++owner.active_calls;
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() {
      std::lock_guard<std::mutex> lock(owner.calls_mutex);
      if (--owner.active_calls == 0) {
        owner.calls_left.notify_all();
      }
    }

  private:
    Implementation& owner;
  };
};

EventDAO::Implementation::Implementation(std::optional<std::string> database_file_,
                                         std::optional<std::uint32_t> buffer_size_,
                                         std::optional<std::chrono::seconds> backup_interval_,
                                         std::optional<std::uint32_t> max_events_)
    : database_file(std::move(database_file_)), buffer_size(buffer_size_), backup_interval(backup_interval_),
      max_events(max_events_) {
  // A zero or negative interval is rejected before any database or thread exists.
  if (backup_interval && backup_interval->count() <= 0) {
    throw std::invalid_argument("Backup interval must be positive.");
  }
  try {
    register_connector();
    // "file::memory:" opens a private in-memory database; the backup file, if any, is only copied
    // into it.
    session = std::make_unique<Poco::Data::Session>("SQLite", "file::memory:");
    // A file is loaded only if one is configured and load_backup_file accepts it. Otherwise the
    // empty tables are created.
    const bool loaded = database_file && load_backup_file();
    if (!loaded) {
      *session << CREATE_TABLES, kw::now;
    }
    // No other thread exists yet, but the mutex is taken because the fields touched below are kept
    // under it.
    std::lock_guard<std::mutex> lock(database_mutex);
    prepare_statements();
    // Because state_changed starts set, this writes the initial state and the first copy of the
    // file.
    buffer_events();
  } catch (const Poco::Exception& e) {
    // Records gathered while loading, such as a file moved aside as corrupt, are still emitted
    // when construction fails.
    emit(take_logs());
    throw EventDAOException(e.displayText());
  }
  emit(take_logs());
  // Starts progress at the loaded number, so the destructor's drain wait sees no outstanding
  // events until new ones are queued.
  processed_event_id = current_event_id;

  try {
    processing_thread =
        std::thread(gateway::MqttLogger::log_unhandled_exceptions(
            "event_processing", [this] { processing_loop(); }, true));
    if (backup_interval) {
      backup_thread = std::thread(gateway::MqttLogger::log_unhandled_exceptions(
          "event_backup", [this] { backup_loop(); }, true));
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so an already started processing thread
    // must be stopped and joined here.
    stop_threads();
    throw;
  }
}

EventDAO::Implementation::~Implementation() {
  {
    // Ending acceptance under accept_mutex means no queue_event is between numbering and pushing,
    // so the number read next is final.
    std::lock_guard<std::mutex> lock(accept_mutex);
    accepting = false;
    shutting_down = true;
  }
  const std::uint32_t last = current_event_id;
  std::uint32_t processed;
  {
    std::unique_lock<std::mutex> lock(progress_mutex);
    // Waits at most DRAIN_TIME on drain_clock. For example, with last 120 and processed still 117
    // when time runs out, shutdown goes on and three events are reported as not stored.
    drain_clock->wait_until(lock, progress_changed, drain_clock->steady_now() + DRAIN_TIME,
                            [&] { return processed_event_id == last; });
  }
  stop_threads();
  {
    std::unique_lock<std::mutex> lock(calls_mutex);
    // Queries may still be inside; the store waits for them before it touches the shared
    // statements.
    calls_left.wait(lock, [this] { return active_calls == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(progress_mutex);
    processed = processed_event_id;
  }

  std::vector<LogRecord> logs;
  if (processed != last) {
    logs.push_back({Level::warning, fmt::format("event store closed with {} events not stored", last - processed)});
  }
  {
    std::lock_guard<std::mutex> lock(database_mutex);
    try {
      // The final write stores the exact last number, not a reservation, so a restart continues
      // right after it.
      update_event_id.bind(1, std::int64_t{last});
      update_event_id.run();
      update_delivered_event_id.bind(1, std::int64_t{highest_event_id_delivered});
      update_delivered_event_id.run();
      copy_to_file();
    } catch (const std::exception& e) {
      pending_logs.push_back({Level::error, fmt::format("failed to write the final event store state: {}", e.what())});
    }
    for (auto& record : take_logs()) {
      logs.push_back(std::move(record));
    }
    // Every statement is finalised before the connection closes.
    queries.clear();
    // Each statement is replaced by an empty one, which finalises it through move assignment.
    for (PreparedStatement* statement : {&insert_event, &update_event_id, &update_delivered_event_id, &trim_oldest,
                                         &begin_transaction, &commit_transaction}) {
      *statement = PreparedStatement();
    }
    try {
      // A failing close is ignored because a destructor must not throw.
      session->close();
    } catch (...) {
    }
  }
  // Emitted only after database_mutex is released, like everywhere else.
  emit(logs);
}

bool EventDAO::Implementation::load_backup_file() {
  const std::string& file = *database_file;
  ::unlink((file + ".tmp").c_str());
  struct stat status {};
  // Only a file that does not exist means a fresh start. Any other stat failure leads on to the
  // usability check, which then reports the error.
  if (::stat(file.c_str(), &status) != 0 && errno == ENOENT) {
    return false;
  }
  // An unusable file is renamed to ".corrupt" rather than loaded. If the rename fails,
  // construction fails instead of writing an empty log over the file.
  if (const auto reason = unusable_reason(file)) {
    const std::string corrupt = file + ".corrupt";
    if (::rename(file.c_str(), corrupt.c_str()) != 0) {
      throw EventDAOException(fmt::format("event backup file '{}' is unusable ({}) and cannot be moved to '{}': {}",
                                          file, *reason, corrupt, system_error_text()));
    }
    pending_logs.push_back({Level::error, fmt::format("event backup file '{}' is unusable ({}); moved to '{}', "
                                                      "starting an empty event log",
                                                      file, *reason, corrupt)});
    return false;
  }
  RawDatabase source;
  std::string reason = source.open(file, SQLITE_OPEN_READONLY);
  if (reason.empty()) {
    // Copies the file's pages into the session's in-memory database, replacing the empty database
    // the session opened.
    reason = copy_database(source.handle(), Poco::Data::SQLite::Utility::dbHandle(*session));
  }
  if (!reason.empty()) {
    throw EventDAOException(fmt::format("cannot load event backup file '{}': {}", file, reason));
  }
  Poco::Int64 event_id = 0;
  Poco::Int64 delivered = 0;
  *session << "SELECT event_id FROM EventID", kw::into(event_id), kw::now;
  *session << "SELECT event_id FROM DeliveredEventID", kw::into(delivered), kw::now;
  // This may be a reservation ahead of the highest stored id, so new numbers start above any id
  // handed out before the last write.
  current_event_id = static_cast<std::uint32_t>(event_id);
  highest_event_id_delivered = delivered;
  return true;
}

std::optional<std::int64_t> EventDAO::Implementation::queue_event(const Event& event) {
  std::lock_guard<std::mutex> lock(accept_mutex);
  if (!accepting) {
    return std::nullopt;
  }
  // Example: previous 41 gives number 42. The event copy carries this id into the queue.
  const std::uint32_t previous = current_event_id;
  const std::uint32_t number = previous + 1;
  Event copy(event);
  copy.id = number;
  // Counted before the push: the processing thread may insert the event at once, and its
  // reservation must cover the event's number.
  current_event_id = number;
  if (!queue.push(std::move(copy))) {
    // A refused push gives the number back. No other thread can have taken a number meanwhile,
    // because accept_mutex is still held.
    current_event_id = previous;
    return std::nullopt;
  }
  return number;
}

void EventDAO::Implementation::processing_loop() {
  while (!stop_requested) {
    // Every event waiting at this moment is stored in one transaction; they leave the queue only
    // once stored, so that a query waiting for the queue to empty finds them.
    std::vector<Event> events;
    try {
      // Copies the waiting events without removing them; a destroyed queue ends the thread.
      events = queue.front_all();
    } catch (const gateway::QueueDestroyedException&) {
      return;
    }
    std::vector<LogRecord> logs;
    {
      std::lock_guard<std::mutex> lock(database_mutex);
      // Checked again under the mutex: stop_threads sets the flag before taking the mutex, so a
      // batch that has not started is dropped.
      if (stop_requested) {
        return;
      }
      store_events(events);
      logs = take_logs();
    }
    {
      std::lock_guard<std::mutex> lock(progress_mutex);
      // The last event carries the highest number because numbering and pushing happen together
      // under accept_mutex.
      processed_event_id = static_cast<std::uint32_t>(events.back().id);
    }
    progress_changed.notify_all();
    bool destroyed = false;
    try {
      // Popped only after the store and the progress update; a query's wait for the queue to empty
      // then also covers the insert.
      queue.pop_front(events.size());
    } catch (const gateway::QueueDestroyedException&) {
      destroyed = true;
    }
    // Logged outside all mutexes, after the queue has moved on.
    emit(logs);
    if (destroyed) {
      return;
    }
  }
}

void EventDAO::Implementation::backup_loop() {
  // Holds database_mutex except while waiting and while emitting. wait_until returns true only
  // when a stop is requested, so a timeout falls through to buffer_events, which decides whether
  // to write.
  std::unique_lock<std::mutex> lock(database_mutex);
  while (!stop_requested) {
    if (backup_wakeup.wait_until(lock, next_backup_time, [this] { return stop_requested.load(); })) {
      break;
    }
    buffer_events();
    if (!pending_logs.empty()) {
      const auto logs = take_logs();
      // Unlocked so the logger is never called while the database is locked.
      lock.unlock();
      emit(logs);
      lock.lock();
    }
  }
}

void EventDAO::Implementation::prepare_statements() {
  // Runs after the tables exist, whether created or loaded, because compiling the insert and the
  // updates needs them.
  db = Poco::Data::SQLite::Utility::dbHandle(*session);
  insert_event = PreparedStatement(db, INSERT_EVENT);
  update_event_id = PreparedStatement(db, UPDATE_EVENT_ID);
  update_delivered_event_id = PreparedStatement(db, UPDATE_DELIVERED_EVENT_ID);
  trim_oldest = PreparedStatement(db, TRIM_OLDEST);
  begin_transaction = PreparedStatement(db, "BEGIN");
  commit_transaction = PreparedStatement(db, "COMMIT");
  // A loaded file may already hold rows; the count drives trimming.
  recount();
}

void EventDAO::Implementation::store_events(const std::vector<Event>& events) {
  bool stored = false;
  try {
    begin_transaction.run();
  } catch (const EventDAOException& e) {
    // Without a transaction each insert commits on its own.
    pending_logs.push_back({Level::error, fmt::format("failed to begin storing events: {}", e.what())});
  }
  // A failing event is logged and skipped, and the rest of the batch is still inserted.
  for (const Event& event : events) {
    try {
      const std::string timestamp = to_iso8601_string(event.timestamp);
      const std::string priority = symbol_text(event.priority);
      const std::string kind = symbol_text(event.kind);
      const std::string context = event.get_context().as_string();
      const std::string procedural_context =
          event.procedural_context ? event.procedural_context->as_string() : std::string();
      // The bound strings are locals that live until run() returns, as SQLITE_STATIC requires.
      insert_event.bind(1, std::int64_t{event.id});
      insert_event.bind(2, timestamp);
      insert_event.bind(3, priority);
      insert_event.bind(4, kind);
      insert_event.bind(5, event.message);
      insert_event.bind(6, context);
      insert_event.bind(7, procedural_context);
      insert_event.bind(8, event.subclass);
      insert_event.bind(9, event.type_id);
      insert_event.run();
    } catch (const EventDAOException& e) {
      pending_logs.push_back({Level::error, fmt::format("failed to store event '{}': {}", event.type_id, e.what())});
      continue;
    } catch (const std::invalid_argument& e) {
      pending_logs.push_back({Level::error, fmt::format("failed to store event '{}': {}", event.type_id, e.what())});
      continue;
    }
    ++stored_events;
    stored = true;
  }
  // Autocommit 0 means a transaction is open; when BEGIN failed there is nothing to commit.
  if (sqlite3_get_autocommit(db) == 0) {
    try {
      commit_transaction.run();
    } catch (const EventDAOException& e) {
      pending_logs.push_back({Level::error, fmt::format("failed to commit stored events: {}", e.what())});
      // The rollback discards the whole batch, so recount corrects the rows counted above.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      recount();
    }
  }
  // A batch with no stored row leaves the state and the file untouched.
  if (!stored) {
    return;
  }
  state_changed = true;
  try {
    buffer_events();
  } catch (const std::exception&) {
    // state_changed stays set, so the next write retries.
  }
}

// Without an interval it writes on each call, or, with buffer_size, only when the reservation is
// used up (size 10: current 30, reserved 30 gives reserved 40, and 40 is written). With an
// interval, an unchanged state only moves the next time forward, a used-up reservation is written
// at once, and otherwise nothing is written before next_backup_time.
void EventDAO::Implementation::buffer_events() {
  const auto now_time = std::chrono::steady_clock::now();
  const std::uint32_t current = current_event_id;
  if (!backup_interval) {
    if (buffer_size) {
      if (reserved_event_id > current) {
        return;
      }
      reserved_event_id = current + *buffer_size;
    }
  } else if (!state_changed) {
    next_backup_time = now_time + *backup_interval;
    return;
  } else if (buffer_size && reserved_event_id <= current) {
    reserved_event_id = current + *buffer_size;
    next_backup_time = now_time + *backup_interval;
  } else if (next_backup_time > now_time) {
    return;
  } else {
    if (buffer_size) {
      reserved_event_id = current + *buffer_size;
    }
    next_backup_time = now_time + *backup_interval;
  }
  write_state(buffer_size ? reserved_event_id : current);
}

void EventDAO::Implementation::write_state(std::uint32_t event_id) {
  // Cleared before the values are read: a change made meanwhile stays marked for the next write.
  state_changed = false;
  try {
    update_event_id.bind(1, std::int64_t{event_id});
    update_event_id.run();
    update_delivered_event_id.bind(1, std::int64_t{highest_event_id_delivered});
    update_delivered_event_id.run();
    // Only the rows beyond the newest max_events go, the oldest first (ids rise, maybe with gaps).
    if (max_events && *max_events != 0 && stored_events > static_cast<std::int64_t>(*max_events)) {
      trim_oldest.bind(1, stored_events - static_cast<std::int64_t>(*max_events) - 1);
      trim_oldest.run();
      // sqlite3_changes reports the rows deleted by this last statement.
      stored_events -= sqlite3_changes(db);
    }
  } catch (...) {
    // Any failure marks the state again, so the next write retries.
    state_changed = true;
    throw;
  }
  copy_to_file();
}

// A failed copy marks the state so the next write retries. Only the first failure of a run is
// logged, and a success ends the run.
void EventDAO::Implementation::copy_to_file() {
  if (!database_file) {
    return;
  }
  const std::string reason = write_backup(Poco::Data::SQLite::Utility::dbHandle(*session), *database_file);
  if (reason.empty()) {
    copy_failing = false;
    return;
  }
  state_changed = true;
  if (!copy_failing) {
    copy_failing = true;
    pending_logs.push_back({Level::warning, fmt::format("failed to write event backup '{}': {}", *database_file, reason)});
  }
}

void EventDAO::Implementation::stop_threads() {
  // Set before the mutex is taken: an event still waiting for the database is not inserted any more.
  stop_requested = true;
  {
    // Taken once so that the backup thread is either waiting already or sees the request.
    std::lock_guard<std::mutex> lock(database_mutex);
  }
  backup_wakeup.notify_all();
  if (backup_thread.joinable()) {
    backup_thread.join();
  }
  // Destroyed only after the backup thread has ended. The processing thread, possibly waiting on
  // the queue, then leaves through QueueDestroyedException.
  queue.destroy();
  if (processing_thread.joinable()) {
    processing_thread.join();
  }
}

// Checked before and after the wait: a wait that ends because the store is closing must not go on
// to run the query.
void EventDAO::Implementation::wait_for_drain() {
  if (shutting_down) {
    throw gateway::QueueDestroyedException();
  }
  queue.wait_until_empty();
  if (shutting_down) {
    throw gateway::QueueDestroyedException();
  }
}

PreparedStatement& EventDAO::Implementation::query_statement(const std::string& text,
                                                             const std::vector<QueryParameter>& parameters) {
  // Compiled statements are kept by their exact text. At 32 texts, a new one clears them all
  // before it is compiled.
  auto found = queries.find(text);
  if (found == queries.end()) {
    if (queries.size() >= MAX_KEPT_QUERIES) {
      queries.clear();
    }
    found = queries.emplace(text, PreparedStatement(db, text)).first;
  }
  PreparedStatement& statement = found->second;
  // The values are bound, never pasted; their number must match the statement's placeholders.
  const int placeholders = sqlite3_bind_parameter_count(statement.get());
  if (static_cast<std::size_t>(placeholders) != parameters.size()) {
    throw EventDAOException(fmt::format("Parameter count mismatch: the statement has {} placeholders, {} values given",
                                        placeholders, parameters.size()));
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // Each alternative of the variant picks the matching bind overload. Strings are bound without
    // copying, so the parameters must outlive the step, which they do as the caller's argument.
    std::visit([&statement, i](const auto& value) { statement.bind(static_cast<int>(i + 1), value); }, parameters[i]);
  }
  return statement;
}

std::vector<Event> EventDAO::Implementation::get_events(const std::string& text,
                                                        const std::vector<QueryParameter>& parameters) {
  // Raw texts are collected under the mutex; parsing them happens after it is released.
  struct Row {
    std::int64_t id;
    std::string texts[8];
  };
  const CallGuard guard(*this);
  wait_for_drain();
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> lock(database_mutex);
    PreparedStatement& statement = query_statement(text, parameters);
    // Resets and unbinds the cached statement when this block ends, also on a throw, so the next
    // use of the same text starts clean.
    const PreparedStatement::Reset reset(statement);
    const int columns = sqlite3_column_count(statement.get());
    if (columns != 9) {
      throw EventDAOException(fmt::format("The statement yields {} columns, not the 9 of an event", columns));
    }
    while (statement.step()) {
      Row& row = rows.emplace_back();
      row.id = sqlite3_column_int64(statement.get(), 0);
      for (int column = 1; column < 9; ++column) {
        row.texts[column - 1] = statement.text(column);
      }
    }
    // A statement that writes may change the row count, so stored_events is recomputed.
    if (!sqlite3_stmt_readonly(statement.get())) {
      recount();
    }
  }
  // Rows of one device share their context: a text like the previous row's is not parsed again.
  std::optional<std::pair<std::string, AbsolutePath>> last_context;
  // Moves the text into the cache; only rows whose context differs from the previous one are
  // parsed again.
  const auto context_of = [&last_context](std::string& text) -> const AbsolutePath& {
    if (!last_context || last_context->first != text) {
      AbsolutePath path(text);
      last_context.emplace(std::move(text), std::move(path));
    }
    return last_context->second;
  };
  std::vector<Event> events;
  events.reserve(rows.size());
  for (Row& row : rows) {
    // texts[i] holds column i+1, so index 4 is the context column and index 5 the procedural
    // context.
    Event event{context_of(row.texts[4])};
    event.id = row.id;
    event.timestamp = date_time_from_iso8601_string(row.texts[0]);
    event.priority = symbol_list::symbol_from_name<symbol_list::PRIORITY>(row.texts[1]);
    event.kind = symbol_list::symbol_from_name<symbol_list::KIND>(row.texts[2]);
    event.message = std::move(row.texts[3]);
    // An empty procedural context is how store_events writes "none".
    if (!row.texts[5].empty()) {
      event.procedural_context = AbsolutePath(row.texts[5]);
    }
    event.subclass = std::move(row.texts[6]);
    event.type_id = std::move(row.texts[7]);
    events.push_back(std::move(event));
  }
  return events;
}

std::uint32_t EventDAO::Implementation::count_events(const std::string& text,
                                                     const std::vector<QueryParameter>& parameters) {
  const CallGuard guard(*this);
  wait_for_drain();
  std::lock_guard<std::mutex> lock(database_mutex);
  PreparedStatement& statement = query_statement(text, parameters);
  const PreparedStatement::Reset reset(statement);
  // Reads the first column of the first row; a statement with no row counts 0.
  const std::int64_t count = statement.step() ? sqlite3_column_int64(statement.get(), 0) : 0;
  if (!sqlite3_stmt_readonly(statement.get())) {
    // A writing statement is stepped to its end, so the whole statement takes effect before the
    // recount.
    while (statement.step()) {
    }
    recount();
  }
  // The 64-bit count is narrowed by the cast; larger counts are not checked.
  return static_cast<std::uint32_t>(count);
}

void EventDAO::Implementation::clear() {
  static const std::string CLEAR = "DELETE FROM `Event`;";
  const CallGuard guard(*this);
  wait_for_drain();
  std::lock_guard<std::mutex> lock(database_mutex);
  *session << CLEAR, kw::now;
  // Every row is gone, so the counter is set directly instead of recounting.
  stored_events = 0;
  // The emptied table reaches the file with the next write, also without new events.
  state_changed = true;
}

EventDAO::EventDAO(std::optional<std::string> database_file, std::optional<std::uint32_t> buffer_size,
                   std::optional<std::chrono::seconds> backup_interval, std::optional<std::uint32_t> max_events,
                   std::shared_ptr<kx::utils::Clock> drain_clock)
    : implementation_(std::make_unique<Implementation>(std::move(database_file), buffer_size, backup_interval,
                                                       max_events)) {
  // Without a clock the real clock set in Implementation stays in place.
  if (drain_clock) {
    implementation_->drain_clock = std::move(drain_clock);
  }
}

EventDAO::EventDAO(EventDAO&& other) noexcept = default;

EventDAO& EventDAO::operator=(EventDAO&& other) noexcept {
  if (this != &other) {
    // The previous implementation is destroyed when this block ends, running its full shutdown
    // after the other's has been taken over.
    std::unique_ptr<Implementation> previous = std::move(implementation_);
    implementation_ = std::move(other.implementation_);
  }
  return *this;
}

EventDAO::~EventDAO() = default;

std::vector<Event> EventDAO::get_events(const std::string& statement,
                                        const std::vector<QueryParameter>& parameters) const {
  // A moved-from store throws for queries and clear, refuses events with nullopt and reports -1 as
  // the delivered id.
  if (!implementation_) {
    throw gateway::QueueDestroyedException();
  }
  return implementation_->get_events(statement, parameters);
}

std::uint32_t EventDAO::count_events(const std::string& statement,
                                     const std::vector<QueryParameter>& parameters) const {
  if (!implementation_) {
    throw gateway::QueueDestroyedException();
  }
  return implementation_->count_events(statement, parameters);
}

// Reports only whether the event was accepted, not its number.
bool EventDAO::add_event(const Event& event) { return queue_event(event).has_value(); }

std::optional<std::int64_t> EventDAO::queue_event(const Event& event) {
  if (!implementation_) {
    return std::nullopt;
  }
  return implementation_->queue_event(event);
}

void EventDAO::set_highest_event_id_delivered(std::int64_t id) {
  if (implementation_) {
    implementation_->set_highest_event_id_delivered(id);
  }
}

std::int64_t EventDAO::get_highest_event_id_delivered() {
  return implementation_ ? implementation_->get_highest_event_id_delivered() : -1;
}

void EventDAO::clear() {
  if (!implementation_) {
    throw gateway::QueueDestroyedException();
  }
  implementation_->clear();
}

} // namespace kx::information_model::event

/*
 * Builds the logging layer. Every module logger forwards to one process-wide Subscriber, which
 * after init_logging hands each event to an MqttLogLayer and a ConsoleFormatter. The layer turns
 * events into LogRecords and queues them, with their live-log topic, in an unbounded LogQueue. A
 * detached thread takes them in order, shrinks oversized messages with fit_to_packet and publishes
 * them as JSON through the connection handle. The Subscriber and the logger registry are allocated
 * once and never freed.
 */
#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "kxltbox/connection.hpp"
#include "kxltbox/logging/mqtt_log_layer.hpp"
#include "kxltbox/mqtt_packet.hpp"
#include "kxltbox/utf8.hpp"

namespace kxltbox::logging {

namespace detail {

/// Unbounded first-in-first-out channel from the layer (one sending end) to the log thread (one
/// receiving end).
class LogQueue {
 public:
  // One queued record together with the topic it is published on, which is computed when the event
  // is logged.
  struct Item {
    std::string topic;
    LogRecord record;
  };

  /// False when the receiving end is gone.
  bool send(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Once the log thread has left, nothing would take items any more, so sending fails instead
      // of growing the queue.
      if (!receiver_alive) {
        return false;
      }
      items.push_back(std::move(item));
    }
    // Notifies after the lock is released so the woken receiver does not block on it at once.
    available.notify_one();
    return true;
  }

  /// Waits for the next item; nothing once the sending end is gone and the queue is empty.
  std::optional<Item> receive() {
    std::unique_lock<std::mutex> lock(mutex);
    // Wakes for a new item or for a closed sender. Items still queued after close are delivered
    // first; nothing is returned only when the sender is closed and the queue is empty.
    available.wait(lock, [this] { return !items.empty() || !sender_alive; });
    if (items.empty()) {
      return std::nullopt;
    }
    Item item = std::move(items.front());
    items.pop_front();
    return item;
  }

  void close_sender() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sender_alive = false;
    }
    available.notify_all();
  }

  void close_receiver() {
    std::lock_guard<std::mutex> lock(mutex);
    receiver_alive = false;
    // After this, send refuses every new item.
    items.clear();
  }

 private:
  std::mutex mutex;
  std::condition_variable available;
  std::deque<Item> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

namespace {

// Writes each event as "[<UTC time>] [<level>] [<target>] <message>" on standard output.
class ConsoleFormatter final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& event) override {
    // An info event "started" of logger "kxtovlogger" prints "[<time>] [info] [kxtovlogger]
    // started"; a warn event shows "warning".
    std::string line = "[" + format_timestamp(event.time) + "] [" + level_name(event.level) +
                       "] [" + std::string(event.logger_name.data(), event.logger_name.size()) +
                       "] " + std::string(event.payload.data(), event.payload.size()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushes each line so nothing stays buffered when the process ends through std::_Exit or
    // std::abort.
    std::fflush(stdout);
  }
  void flush() override { std::fflush(stdout); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// The one sink of every module logger: hands each event to the sinks installed by init_logging,
// in their order, and drops it while there are none.
class Subscriber final : public spdlog::sinks::sink {
 public:
  // Lives to the end of the process (never destroyed), so the layer and its queue outlive every
  // thread that logs.
  static Subscriber& instance() {
    // Allocated with new and never deleted, so no static destructor runs under threads that are
    // still logging.
    static Subscriber* const subscriber = new Subscriber();
    return *subscriber;
  }
  static std::shared_ptr<Subscriber> shared() {
    // The no-op deleter lets loggers hold the subscriber by shared_ptr without ever freeing it.
    static const std::shared_ptr<Subscriber> subscriber(&instance(), [](Subscriber*) {});
    return subscriber;
  }

  bool install(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first call installs; later calls leave the targets as they are and return false.
    if (installed) {
      return false;
    }
    installed = true;
    targets = std::move(sinks);
    return true;
  }

  void log(const spdlog::details::log_msg& event) override {
    // Holding the mutex across the sinks serializes events from all loggers, so both sinks see the
    // same order and install cannot swap targets in the middle of an event.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& target : targets) {
      target->log(event);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mutex;
  bool installed = false;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> targets;
};

// Publishes until receive reports a closed and drained queue. A failed publish is reported on
// standard error, and the loop goes on with the next record. The handle is held by value, which
// keeps the shared client alive while the thread runs.
void run_log_thread(std::shared_ptr<detail::LogQueue> queue, connection::MqttClientHandle handle) {
  while (auto item = queue->receive()) {
    // Cuts the message in place so that the topic and the JSON record fit one PUBLISH packet.
    fit_to_packet(item->topic, item->record);
    const Result<void> published = connection::publish_json(handle, item->topic, false, item->record);
    if (!published) {
      std::fprintf(stderr, "Error publishing log message: %s\n", published.error().message().c_str());
    }
  }
  queue->close_receiver();
}

// Serializes exactly as publish_json does, so the sizes measured here match the payload that is
// published.
std::string record_json(const LogRecord& record) {
  const nlohmann::ordered_json json = record;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const LogRecord& record) {
  // Starting from an empty object makes the member order the insertion order below, which
  // ordered_json keeps.
  json = nlohmann::ordered_json::object();
  json["message"] = record.message;
  json["origin"] = record.origin;
  json["severity"] = record.severity;
  json["timestamp"] = record.timestamp;
}

std::string level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "trace";
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    // Critical, off and any other level all map to "error".
    default:
      return "error";
  }
}

std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
  // Floor division: for seconds = -1, days becomes -1 and second_of_day 86399, which is 23:59:59
  // of the previous day.
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t shifted = days + 719468;
  // Traced for days = 0: shifted 719468, era 4, day_of_era 135080, year_of_era 369, day_of_year
  // 306, month_index 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  // Month indices count from March: 0 to 9 are March to December, and 10 and 11 are January and
  // February of the following year, hence the +1 to the year.
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // Checked only after the conversion, because the year is known only then; the limit keeps the
  // year to four digits.
  if (year < 1 || year > 9999 || nanoseconds >= 1000000000u) {
    return std::nullopt;
  }
  char text[32];
  // Milliseconds come from integer division, so 999999999 ns prints 999 and is not rounded up to
  // the next second.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03u", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day),
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60), nanoseconds / 1000000u);
  return std::string(text);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = since_epoch / 1000000000;
  // Same floor split as for days: -1 ns becomes seconds -1 and 999999999 ns.
  std::int64_t nanoseconds = since_epoch % 1000000000;
  if (nanoseconds < 0) {
    nanoseconds += 1000000000;
    --seconds;
  }
  // An instant outside the years 1 to 9999 gives an empty timestamp.
  return format_timestamp(seconds, static_cast<std::uint32_t>(nanoseconds)).value_or("");
}

std::string live_log_topic(std::string_view severity, std::string_view origin) {
  // For example, severity "info" and origin "kxtovlogger" give
  // "com/korvalune/gateway/log/live/info/kxtovlogger".
  std::string topic(LIVE_LOG_TOPIC);
  topic.append("/").append(severity).append("/").append(origin);
  return topic;
}

bool fit_to_packet(const std::string& topic, LogRecord& record) {
  // Measures the whole JSON record, not only the message, because the other members and the topic
  // count against the limit too.
  const auto fits = [&topic](const LogRecord& candidate) {
    return mqtt::publish_packet_size(topic.size(), record_json(candidate).size()) <=
           mqtt::MAX_PACKET_SIZE;
  };
  if (fits(record)) {
    return true;
  }
  // Works on a copy so that record stays unchanged when even the mark alone does not fit.
  LogRecord candidate = record;
  const std::string message = record.message;
  const auto cut_to = [&](std::size_t length) {
    // The cut can fall short of length to keep a multi-byte character whole, so neighbouring
    // lengths can give the same cut.
    candidate.message = message.substr(0, utf8::boundary_at_or_before(message, length));
    candidate.message.append(TRUNCATION_MARK);
  };
  // The mark alone is the smallest message any cut can produce.
  cut_to(0);
  if (!fits(candidate)) {
    return false;
  }
  // Largest cut that fits: fits(cut 0) holds, fits(whole message) does not.
  std::size_t low = 0;
  std::size_t high = message.size();
  // The binary search keeps fits(low) true and fits(high) false and ends with high = low + 1, so
  // low is the longest length that fits. A 20000-byte message takes about 15 rounds.
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    cut_to(middle);
    if (fits(candidate)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  // The cut is redone at low because candidate still holds the last length tested, which may be
  // one that failed.
  cut_to(low);
  record.message = std::move(candidate.message);
  return true;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  // Never destroyed, like the subscriber: loggers may be used until the process ends.
  static auto* const mutex = new std::mutex();
  static auto* const registry = new std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>>();
  auto& loggers = *registry;
  std::lock_guard<std::mutex> lock(*mutex);
  // std::less<> lets find take the string_view without building a std::string.
  const auto found = loggers.find(target);
  if (found != loggers.end()) {
    return found->second;
  }
  // Each logger's only sink is the shared Subscriber, so loggers made before init_logging start
  // publishing once the sinks are installed.
  auto created = std::make_shared<spdlog::logger>(std::string(target), Subscriber::shared());
  // Trace passes every level; no filtering happens below the logger.
  created->set_level(spdlog::level::trace);
  loggers.emplace(std::string(target), created);
  return created;
}

MqttLogLayer::MqttLogLayer(std::shared_ptr<detail::LogQueue> queue, std::string name)
    : queue(std::move(queue)), name(std::move(name)) {}

// The log thread then drains whatever is queued and ends.
MqttLogLayer::~MqttLogLayer() { queue->close_sender(); }

void MqttLogLayer::on_event(const spdlog::details::log_msg& event) {
  const std::string severity = level_name(event.level);
  LogRecord record;
  // An empty payload is replaced so that the record never carries an empty message.
  record.message = event.payload.size() == 0
                       ? std::string("<no log message>")
                       : std::string(event.payload.data(), event.payload.size());
  record.origin = name;
  record.severity = severity;
  record.timestamp = format_timestamp(event.time);
  // Topic and severity come from the same level name, so a warn event goes to the "warning" topic
  // of this origin.
  if (!queue->send({live_log_topic(severity, name), std::move(record)})) {
    std::fputs("Failed to send log message: sending on a closed channel\n", stderr);
  }
}

Result<void> init_logging(const connection::MqttClientHandle& connection) {
  std::string name;
  {
    // The guard is released at the end of this block, before the log thread can lock the same
    // handle.
    auto guard = connection.lock();
    if (!guard) {
      std::fputs("id have to be implemented\n", stderr);
      std::abort();
    }
    name = guard.value()->id();
  }
  auto queue = std::make_shared<detail::LogQueue>();
  try {
    // The thread holds copies of the handle and the queue, so both outlive this call; thread_body
    // ends the process if the thread throws.
    std::thread(thread_body([queue, connection] { run_log_thread(queue, connection); })).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  sinks.push_back(std::make_shared<MqttLogLayer>(queue, name));
  sinks.push_back(std::make_shared<ConsoleFormatter>());
  // On a second call, the unused sinks are destroyed here; the layer's destructor closes the
  // queue, so the thread just started ends.
  if (!Subscriber::instance().install(std::move(sinks))) {
    return Error(std::string(ALREADY_SET_UP_ERROR));
  }
  return {};
}

}  // namespace kxltbox::logging

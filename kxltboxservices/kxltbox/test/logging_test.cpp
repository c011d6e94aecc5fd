// The log layer. init_logging works once per process: CTest runs every case in a process of its
// own; a case finding the layer already set up in this process is skipped.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/logging.hpp"
#include "kxltbox/mqtt_packet.hpp"
#include "observer.hpp"

namespace {

using kx::testsupport::MosquittoBroker;
using kx::testsupport::wait_for;
using kxltbox::connection::mqtt_connection::MqttConnection;
using kxltbox::test::Observer;

// Shared by the two publishing cases. init_logging succeeds only once per process, as the second
// call at the end of the first case shows, so whichever case runs second in the same process
// skips.
bool layer_taken = false;  // init_logging already called in this process

// Matches the 23-character "YYYY-MM-DD hh:mm:ss.mmm" form used by payload timestamps and console
// lines: 4+1+2+1+2+1+2+1+2+1+2+1+3 characters.
const std::regex TIMESTAMP(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

TEST(LoggingTest, RecordsOnTheLiveLogTopicOfEveryLevel) {
  if (layer_taken) {
    GTEST_SKIP() << "needs a process of its own (run under ctest)";
  }
  // Set before any assertion, so a failure later in this case still makes the other case skip in
  // this process.
  layer_taken = true;
  MosquittoBroker broker;
  broker.use_as_root();
  Observer observer(broker, "observer");
  observer.subscribe("com/korvalune/gateway/log/live/#");
  const auto log = kxltbox::logging::logger("kxltbox::test");
  // Logged before init_logging, so it is not among the seven published records expected below.
  log->info("raised before the set-up");
  const auto connection = MqttConnection::create("tov_logger_x");
  ASSERT_TRUE(kxltbox::logging::init_logging(connection));

  // Stdout is captured only from here, so the console checks see only records logged after set-up.
  testing::internal::CaptureStdout();
  log->debug("Logging service for {} started", "x");
  log->trace("t");
  // Tests JSON escaping. The quote, backslash and newline must arrive escaped, and the two UTF-8
  // characters must arrive as their raw bytes.
  log->info("quote \" backslash \\ line\nbreak gr\xC3\xBC\xC3\x9F");
  log->warn("w");
  log->error("e");
  log->critical("c");
  log->info("");
  // The captured stdout is read before the ASSERT. A failed ASSERT returns at once and would
  // otherwise leave stdout captured.
  const bool arrived = observer.wait_count(7);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  const auto messages = observer.all();
  const std::string ROOT = "com/korvalune/gateway/log/live/";
  // Listed in logging order. The trace record is published too, "warn" maps to the "warning" topic
  // level and "critical" to "error", and an empty message becomes "<no log message>".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"debug", R"("message":"Logging service for x started")"},
      {"trace", R"("message":"t")"},
      {"info", "\"message\":\"quote \\\" backslash \\\\ line\\nbreak gr\xC3\xBC\xC3\x9F\""},
      {"warning", R"("message":"w")"},
      {"error", R"("message":"e")"},
      {"error", R"("message":"c")"},
      {"info", R"("message":"<no log message>")"},
  };
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [severity, message] = expected[i];
    EXPECT_EQ(messages[i].topic, ROOT + severity + "/tov_logger_x");
    EXPECT_FALSE(messages[i].retained);
    const std::string& payload = messages[i].payload;
    // The payload keys come in a fixed order (message, origin, severity, timestamp), so an exact
    // prefix comparison works.
    const std::string start = "{" + message + R"(,"origin":"tov_logger_x","severity":")" + severity +
                              R"(","timestamp":")";
    EXPECT_EQ(payload.substr(0, start.size()), start) << payload;
    // The 25 extra characters are the 23-character timestamp plus the closing quote and brace.
    ASSERT_GE(payload.size(), start.size() + 25);
    EXPECT_TRUE(std::regex_match(payload.substr(start.size(), 23), TIMESTAMP)) << payload;
    EXPECT_EQ(payload.substr(start.size() + 23), "\"}");
  }
  // Without the multiline flag, ECMAScript "^" matches only at the start of the input. The debug
  // record must therefore be the first thing written to stdout after capture began.
  EXPECT_TRUE(std::regex_search(
      console, std::regex(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[debug\] \[kxltbox::test\] Logging service for x started\n)")))
      << console;
  // The console uses the same level names as the topics, so "critical" appears as "error".
  EXPECT_NE(console.find("] [warning] [kxltbox::test] w\n"), std::string::npos);
  EXPECT_NE(console.find("] [error] [kxltbox::test] c\n"), std::string::npos);
  EXPECT_EQ(console.find("raised before"), std::string::npos);

  // A second set-up in the same process fails, which is why each case needs a process of its own.
  const auto second = kxltbox::logging::init_logging(connection);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Failed to set global subscriber");
}

TEST(LoggingTest, RecordsThatCannotBePublishedGoToStandardError) {
  if (layer_taken) {
    GTEST_SKIP() << "needs a process of its own (run under ctest)";
  }
  layer_taken = true;
  MosquittoBroker broker;
  broker.use_as_root();
  Observer observer(broker, "observer");
  observer.subscribe("com/korvalune/gateway/log/live/#");
  // The test expects that publishing under this client id fails. "+" is an MQTT wildcard, and a
  // published topic name may not contain one.
  const auto connection = MqttConnection::create("bad+name");
  ASSERT_TRUE(kxltbox::logging::init_logging(connection));
  // Both streams are captured before logging, and both are read back before any expectation runs.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  kxltbox::logging::logger("kxltbox::test")->info("refused");
  // A window in which the refused record would reach the broker; nothing may arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Error publishing log message: Failed to send mqtt requests to eventloop\n"),
            std::string::npos)
      << errors;
  // A refused record still reaches the console; only the broker copy is lost.
  EXPECT_NE(console.find("[info] [kxltbox::test] refused"), std::string::npos);
  // Zero messages after the 300 ms window shows that the refused record was not published.
  EXPECT_EQ(observer.count(), 0u);
}

TEST(LoggingTest, LongMessagesAreCutToFitThePacketLimit) {
  // Each of the 3000 newlines serialises as two JSON characters, so the payload grows well beyond
  // the raw 8002-byte message. fit_to_packet has to account for escaping, not just raw length.
  kxltbox::logging::LogRecord record{std::string(5000, 'a') + std::string(3000, '\n') + "\xC3\xA9", "o",
                                     "info", "2023-11-14 22:13:20.123"};
  const std::string topic = kxltbox::logging::live_log_topic("info", "o");
  ASSERT_TRUE(kxltbox::logging::fit_to_packet(topic, record));
  const std::string json = nlohmann::ordered_json(record).dump();
  EXPECT_LE(kxltbox::mqtt::publish_packet_size(topic.size(), json.size()), kxltbox::mqtt::MAX_PACKET_SIZE);
  // The packet must land within 8 bytes of the limit, so the cut is close to the largest size that
  // fits rather than arbitrarily short.
  EXPECT_GT(kxltbox::mqtt::publish_packet_size(topic.size(), json.size()), kxltbox::mqtt::MAX_PACKET_SIZE - 8);
  EXPECT_EQ(record.message.substr(record.message.size() - 12), " [truncated]");

  // A record that already fits is left untouched.
  kxltbox::logging::LogRecord small{"short", "o", "info", "t"};
  ASSERT_TRUE(kxltbox::logging::fit_to_packet(topic, small));
  EXPECT_EQ(small.message, "short");
  kxltbox::logging::LogRecord hopeless{"m", "o", "info", "t"};
  // Here the topic alone is too long for any packet, so fitting fails whatever the message.
  EXPECT_FALSE(kxltbox::logging::fit_to_packet(std::string(10300, 't'), hopeless));
}

}  // namespace

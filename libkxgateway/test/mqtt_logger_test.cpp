#include "kx/gateway/mqtt_logger.hpp"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kx/gateway/connection.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"
#include "kx/testsupport/mqtt_probe.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::MosquittoBroker;
using kx::testsupport::wait_for;
using nlohmann::json;
using kx::testsupport::MqttProbe;

const std::string LIVE = "com/korvalune/gateway/log/live";

// Seconds between a record's timestamp ("%Y-%m-%d %H:%M:%S.%i", UTC) and now.
double age_of(const std::string& timestamp) {
  std::tm utc{};
  if (::strptime(timestamp.c_str(), "%Y-%m-%d %H:%M:%S", &utc) == nullptr) {
    return 1e9;
  }
  const std::time_t then = ::timegm(&utc);
  return std::difftime(std::time(nullptr), then);
}

// The messages of the log records the listener received, once it has count of them.
std::vector<std::string> record_messages(MqttProbe& listener, std::size_t count) {
  EXPECT_TRUE(listener.wait_for_count(count));
  std::vector<std::string> messages;
  for (const auto& message : listener.messages()) {
    messages.push_back(json::parse(message.payload)["message"]);
  }
  return messages;
}

class MqttLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { broker.use_as_root(); }

  MosquittoBroker broker;
};

TEST_F(MqttLoggerTest, RecordsArePublishedPerLevelWithTheServiceId) {
  MqttProbe listener(broker, {LIVE + "/#"});
  const auto logger =
      kx::testsupport::connect_beside(listener, [] { return MqttLogger::create("persistence_manager"); });
  EXPECT_EQ(MqttLogger::get(), logger);
  EXPECT_EQ(MqttLogger::get_instance("ignored").get_logger(), logger);
  EXPECT_EQ(spdlog::get("persistence_manager"), logger);

  logger->debug("not published");
  logger->info("starting persistence service");
  logger->warn("disk {}% full", 93);
  logger->error("failed");
  logger->critical("down");
  ASSERT_TRUE(listener.wait_for_count(4));

  const std::regex form(
      R"re(\{"message":"([^"]*)","origin":"persistence_manager","severity":"(\w+)",)re"
      R"re("timestamp":"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"\}\n)re");
  struct Expected {
    std::string level;
    std::string message;
  };
  const std::vector<Expected> expected = {{"info", "starting persistence service"},
                                          {"warning", "disk 93% full"},
                                          {"error", "failed"},
                                          {"critical", "down"}};
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].level);
    EXPECT_EQ(messages[i].topic, LIVE + "/" + expected[i].level + "/persistence_manager");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(messages[i].payload, parts, form)) << messages[i].payload;
    EXPECT_EQ(parts[1], expected[i].message);
    EXPECT_EQ(parts[2], expected[i].level);
    EXPECT_LE(std::abs(age_of(parts[3])), 5.0) << parts[3];
    EXPECT_FALSE(messages[i].retained);
  }

  const std::string client_id = "persistence_manager_" + std::to_string(::getpid());
  EXPECT_NE(broker.log().find("New client connected from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(broker.log().find(" as " + client_id + " (p2, c1, k30)"), std::string::npos)
      << broker.log();
}

TEST_F(MqttLoggerTest, GetBeforeCreateUsesTheProcessId) {
  MqttProbe listener(broker, {LIVE + "/#"});
  const std::string pid = std::to_string(::getpid());
  kx::testsupport::connect_beside(listener, [] { return MqttLogger::get(); })->info("hello");
  ASSERT_TRUE(listener.wait_for_count(1));
  const auto message = listener.messages().front();
  EXPECT_EQ(message.topic, LIVE + "/info/" + pid);
  EXPECT_EQ(json::parse(message.payload)["origin"], pid);
  EXPECT_NE(broker.log().find(" as " + pid + "_" + pid + " ("), std::string::npos) << broker.log();
  // create after get returns the same logger.
  EXPECT_EQ(MqttLogger::create("late"), MqttLogger::get());
}

TEST_F(MqttLoggerTest, ConnectionFailureLeavesNoLoggerAndALaterCallRetries) {
  broker.stop();
  EXPECT_THROW(MqttLogger::create("retry"), ConnectionException);
  broker.start();
  MqttProbe listener(broker, {LIVE + "/#"});
  kx::testsupport::connect_beside(listener, [] { return MqttLogger::create("retry"); })->info("up");
  ASSERT_TRUE(listener.wait_for_count(1));
  EXPECT_EQ(listener.messages().front().topic, LIVE + "/info/retry");
}

// An exception of a library with a root of its own, like the XML-RPC client's.
struct ForeignError {
  std::string message;
};

// The last handler of a main routine: every kind of exception logged with its text, exit code 1.
TEST_F(MqttLoggerTest, MainFailuresOfEveryKindAreLoggedAndGiveExitCodeOne) {
  MqttLogger::create("main_test");
  MqttProbe listener = kx::testsupport::connect_beside(
      [] { Connection::get_instance("", "").publish(kx::testsupport::CONNECT_BESIDE_TOPIC, json::object()); },
      [&] { return MqttProbe(broker, {LIVE + "/error/main_test"}); });
  struct Case {
    std::function<void()> body;
    std::string prefix;
    std::string record;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("boom"); }, "unexpected failure: ", "unexpected failure: boom"},
      // Poco's what() names only the class; its display text says why.
      {[] { throw Poco::IOException("port taken"); }, "unexpected failure: ", "unexpected failure: I/O error: port taken"},
      {[] { throw ForeignError{"wrong type"}; }, "unexpected failure: ", "unexpected failure: unknown exception"},
      {[] { throw 42; }, "unexpected error: ", "unexpected error: unknown exception"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    try {
      c.body();
    } catch (...) {
      EXPECT_EQ(MqttLogger::log_main_failure(c.prefix), 1);
    }
    expected.push_back(c.record);
  }
  EXPECT_EQ(record_messages(listener, expected.size()), expected);
}

// Thread bodies that let an exception of every kind escape, and the record each one gives.
struct ThreadFailure {
  const char* name;
  std::function<void()> body;
  std::string text;
};

std::vector<ThreadFailure> thread_failures() {
  return {
      {"std exception", [] { throw std::runtime_error("boom"); }, "unexpected failure in worker: boom"},
      {"Poco exception", [] { throw Poco::IOException("port taken"); },
       "unexpected failure in worker: I/O error: port taken"},
      {"foreign root", [] { throw ForeignError{"wrong type"}; }, "unexpected failure in worker: unknown exception"},
      {"not a class", [] { throw 42; }, "unexpected failure in worker: unknown exception"},
      {"empty function", nullptr, "unexpected failure in worker: bad_function_call"},
  };
}

// With rethrow, a thread body that lets any exception escape ends the program with exit code 1
// and the failure's text, never by a signal nor with the thread silently gone; one that returns
// ends only its thread.
TEST_F(MqttLoggerTest, ThreadBodiesThatThrowEndTheProgramWithCodeOne) {
  ::testing::FLAGS_gtest_death_test_style = "fast";  // no client of the library exists yet here
  for (const auto& c : thread_failures()) {
    SCOPED_TRACE(c.name);
    // Without a process logger the record goes to standard error.
    EXPECT_EXIT(std::thread(MqttLogger::log_unhandled_exceptions("worker", c.body, true)).join(),
                ::testing::ExitedWithCode(1), c.text);
  }
  // With one, the record reaches the broker before the program ends.
  EXPECT_EXIT(
      {
        MqttLogger::create("worker_test");
        std::thread(MqttLogger::log_unhandled_exceptions("worker", [] { throw ForeignError{"wrong type"}; }, true))
            .join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(wait_for([&] {
    return broker.log().find("'com/korvalune/gateway/log/live/error/worker_test'") != std::string::npos;
  })) << broker.log();
  bool ran = false;
  std::thread(MqttLogger::log_unhandled_exceptions("worker", [&ran] { ran = true; }, true)).join();
  EXPECT_TRUE(ran);
}

// Without rethrow, the failure is logged the same way and only its thread ends: the program goes
// on, and a later thread body runs.
TEST_F(MqttLoggerTest, ThreadBodiesThatThrowWithoutRethrowEndOnlyTheirThread) {
  MqttLogger::create("quiet_worker");
  MqttProbe listener = kx::testsupport::connect_beside(
      [] { Connection::get_instance("", "").publish(kx::testsupport::CONNECT_BESIDE_TOPIC, json::object()); },
      [&] { return MqttProbe(broker, {LIVE + "/error/quiet_worker"}); });
  std::vector<std::string> expected;
  for (const auto& c : thread_failures()) {
    SCOPED_TRACE(c.name);
    std::thread(MqttLogger::log_unhandled_exceptions("worker", c.body, false)).join();
    expected.push_back(c.text);
  }
  EXPECT_EQ(record_messages(listener, expected.size()), expected);
  bool ran = false;
  std::thread(MqttLogger::log_unhandled_exceptions("worker", [&ran] { ran = true; }, false)).join();
  EXPECT_TRUE(ran);
}

// At exit the logger goes first, then the connection flushes and disconnects: a record logged
// just before exit reaches the broker, and the exit itself is clean.
TEST_F(MqttLoggerTest, RecordLoggedJustBeforeExitLeavesTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "fast";  // no client of the library exists yet here
  EXPECT_EXIT(
      {
        MqttLogger::create("leaving")->info("last words");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(wait_for([&] {
    return broker.log().find("'com/korvalune/gateway/log/live/info/leaving'") != std::string::npos;
  })) << broker.log();
}

// The statics that end at exit touch no memory freed before them: the logger is dropped from the
// logging library's registry while that registry still stands.
TEST_F(MqttLoggerTest, ExitTouchesNoFreedMemory) {
  const std::string checker = "/usr/bin/valgrind";
  ASSERT_EQ(::access(checker.c_str(), X_OK), 0) << checker << " is missing (scripts/install-deps installs it)";
  MqttProbe listener(broker, {LIVE + "/info/logger_exit_probe"});
  kx::testsupport::ChildProcess probe({checker, "-q", "--error-exitcode=99", "--leak-check=no", KX_LOGGER_EXIT_PROBE});
  EXPECT_EQ(probe.wait(std::chrono::seconds(60)), 0) << probe.output();
  EXPECT_EQ(record_messages(listener, 1), (std::vector<std::string>{"logger exit probe ends"}));
}

// More records at once than the broker takes in flight from one client: none may be lost.
TEST_F(MqttLoggerTest, LoggingFromManyThreads) {
  MqttProbe listener(broker, {LIVE + "/info/threads"});
  const auto logger = kx::testsupport::connect_beside(listener, [] { return MqttLogger::create("threads"); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        MqttLogger::get()->info("t{} n{}", t, i);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_TRUE(listener.wait_for_count(80));
  EXPECT_EQ(listener.messages().size(), 80U);
  EXPECT_TRUE(Connection::get_instance("", "").flush());
}

}  // namespace
}  // namespace kx::gateway

/*
 * Checks the self test service in two ways. Property tests compare test_name_of and is_on_port
 * with the standard regular expressions they stand for, on many thousands of random texts built
 * from significant pieces, and add very long inputs. Fixture tests start the real program against
 * a local broker and wait for its readiness notification. They then send command records and
 * inspect the recorded status, system and log topics.
 */
#include "kx/kxselftest/self_test.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string SELFTEST = ROOT + "/selftest/";

// Random short texts from pieces that matter to the patterns.
std::string random_text(std::mt19937& random, const std::vector<std::string>& pieces, int most) {
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, most);
  std::string text;
  for (int n = count(random); n > 0; --n) {
    text += pieces[piece(random)];
  }
  return text;
}

TEST(SelfTestPatternTest, TopicMatchAgreesWithTheRegularExpression) {
  // regex_match needs a full match, which the prefix, length and suffix checks of test_name_of
  // reproduce.
  const std::regex expression(ROOT + "/selftest" + R"(\/(.+)\/cmd)");
  // The root, the prefix, "/cmd" and the line breaks are pieces, so many topics almost match and
  // probe the edge cases.
  const std::vector<std::string> pieces = {"/", "cmd", "/cmd", "usb2", "\n", "\r", "x", SELFTEST,
                                           ROOT, "/selftest"};
  std::mt19937 random(7);
  int matches = 0;
  for (int round = 0; round < 40000; ++round) {
    const std::string topic = random_text(random, pieces, 6);
    std::smatch groups;
    std::optional<std::string> expected;
    if (std::regex_match(topic, groups, expression)) {
      expected = groups[1].str();
      ++matches;
    }
    ASSERT_EQ(SelfTest::test_name_of(topic), expected) << "topic: " << topic;
  }
  // This guards against a generator that seldom produces a match, which would make the agreement
  // meaningless.
  EXPECT_GT(matches, 100);
  EXPECT_EQ(SelfTest::test_name_of(SELFTEST + "usb2/cmd"), "usb2");
  // The 30000-character name is given only to test_name_of, not to the regular expression.
  EXPECT_EQ(SelfTest::test_name_of(SELFTEST + std::string(30000, 'x') + "/cmd"), std::string(30000, 'x'));
}

TEST(SelfTestPatternTest, PortMatchAgreesWithTheRegularExpression) {
  const std::vector<std::string> pieces = {"1", "-", ".", "2", "3", "x", "\n", "1-1", "1-1.", "4"};
  std::mt19937 random(11);
  for (int port = 1; port <= 4; ++port) {
    // "^" anchors the search only at the start, and the unescaped "." matches any character but a
    // line break, so "1-1x2" counts as port 2.
    const std::regex expression("^1-1." + std::to_string(port) + R"([^\d]*)");
    int matches = 0;
    for (int round = 0; round < 20000; ++round) {
      const std::string text = random_text(random, pieces, 6);
      const bool expected = std::regex_search(text, expression);
      matches += expected ? 1 : 0;
      ASSERT_EQ(SelfTest::is_on_port(text, port), expected) << "port " << port << ": " << text;
    }
    EXPECT_GT(matches, 20);
  }
  EXPECT_TRUE(SelfTest::is_on_port("1-1.2.3", 2));
  EXPECT_TRUE(SelfTest::is_on_port("1-1x2", 2));
  EXPECT_FALSE(SelfTest::is_on_port("1-1.4", 2));
  // Only indexes 0 to 4 are examined, so the long tail does not matter and port 3 is refused at
  // index 4.
  EXPECT_FALSE(SelfTest::is_on_port("1-1.2" + std::string(30000, '.'), 3));
}

// The program against a broker.
class SelfTestProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder subscribes to the whole root before the program starts, so no record the
    // program publishes is missed.
    recorder = std::make_unique<MqttProbe>(broker, std::vector<std::string>{ROOT + "/#"});
    // NOTIFY_SOCKET points the program's readiness notification at the test's socket.
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_SELFTEST},
        ChildProcess::Environment{{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
    // The program's output is printed when readiness never arrives.
    ASSERT_TRUE(wait_for([&] { return !notify.messages().empty(); })) << program->output();
    ASSERT_EQ(notify.messages()[0], "READY=1");
  }

  // The list is published retained, so the program's fetch_retained finds it even when it is
  // published before the request.
  void sticks(const std::string& list) { recorder->publish(ROOT + "/usb/available/ro", list, true); }
  void request(const std::string& test, const std::string& payload = R"({"command":"start_test"})") {
    recorder->publish(SELFTEST + test + "/cmd", payload);
  }
  std::vector<std::string> statuses(const std::string& test) {
    std::vector<std::string> payloads;
    for (const auto& m : recorder->on(SELFTEST + test + "/status")) {
      payloads.push_back(m.payload);
    }
    return payloads;
  }
  // Waits for the final record of a test and checks the acknowledgement before it.
  std::string result(const std::string& test) {
    // Waits for two records on the status topic: the acknowledgement and the final record.
    EXPECT_TRUE(recorder->wait_on(SELFTEST + test + "/status", 2)) << program->output();
    const auto all = statuses(test);
    // On a timeout, "" is returned so the caller's regex assertion fails and prints the text.
    if (all.size() < 2) {
      return "";
    }
    // Each serialized record is followed by "\n".
    EXPECT_EQ(all[0], "{\"status\":\"in_progress\"}\n");
    return all[1];
  }
  std::vector<std::string> log_texts(const std::string& level) {
    std::vector<std::string> texts;
    for (const auto& m : recorder->on(ROOT + "/log/live/" + level + "/self_test")) {
      texts.push_back(nlohmann::json::parse(m.payload).at("message").get<std::string>());
    }
    return texts;
  }

  MosquittoBroker broker;
  NotifySocket notify;
  std::unique_ptr<MqttProbe> recorder;
  std::unique_ptr<ChildProcess> program;
};

// The timestamp has exactly three fractional digits and ends in "Z".
const std::regex PASSED_OR_FAILED(
    R"re(\{"status":"(passed|failed)","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\}\n)re");

TEST_F(SelfTestProgramTest, UsbTestsLookForASticksPort) {
  sticks(R"({"/dev/sda1":{"path":"/mnt/usb/ro/sda1","port":"1-1.2"}})");
  request("usb2");
  std::smatch parts;
  std::string text = result("usb2");
  ASSERT_TRUE(std::regex_match(text, parts, PASSED_OR_FAILED)) << text;
  EXPECT_EQ(parts[1], "passed");
  request("usb4");
  text = result("usb4");
  ASSERT_TRUE(std::regex_match(text, parts, PASSED_OR_FAILED)) << text;
  EXPECT_EQ(parts[1], "failed");

  // Behind a further hub on port 2; and no list at all.
  sticks(R"({"/dev/sdb1":{"path":"/mnt/usb/ro/sdb1","port":"1-1.2.3"}})");
  request("usb2");
  // This third usb2 request makes records 3 and 4 on usb2's topic, so index 3 is its final record.
  ASSERT_TRUE(recorder->wait_on(SELFTEST + "usb2/status", 4));
  text = statuses("usb2")[3];
  ASSERT_TRUE(std::regex_match(text, parts, PASSED_OR_FAILED)) << text;
  EXPECT_EQ(parts[1], "passed");
  // An empty retained payload clears the retained list, so the program finds no list and the test
  // fails.
  recorder->publish(ROOT + "/usb/available/ro", "", true);
  request("usb3");
  text = result("usb3");
  ASSERT_TRUE(std::regex_match(text, parts, PASSED_OR_FAILED)) << text;
  EXPECT_EQ(parts[1], "failed");
  EXPECT_TRUE(wait_for([&] {
    const auto texts = log_texts("info");
    return !texts.empty() && texts.back() == "usb3 selftest failed";
  }));

  // The records are retained.
  MqttProbe late = kx::testsupport::connect_beside(*recorder, [this] { return MqttProbe(broker, {SELFTEST + "usb2/status"}); });
  ASSERT_TRUE(late.wait_on(SELFTEST + "usb2/status", 1));
  EXPECT_TRUE(late.messages()[0].retained);
}

TEST_F(SelfTestProgramTest, LedAndUnsupportedTestsAndOrder) {
  request("fan");
  ASSERT_TRUE(wait_for([&] { return !log_texts("warning").empty(); })) << program->output();
  EXPECT_EQ(log_texts("warning"), std::vector<std::string>{"unsupported test 'fan'"});
  // An unsupported test gets the acknowledgement but never a final record.
  EXPECT_EQ(statuses("fan"), std::vector<std::string>{"{\"status\":\"in_progress\"}\n"});

  request("led");
  request("usb1");
  request("usb2");
  EXPECT_EQ(result("led"), "{\"status\":\"passed\"}\n");
  const auto box = recorder->on(ROOT + "/system/status");
  // Exactly one box status record exists, the one the led test wrote.
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].payload, "{\"status\":\"led_test\"}\n");
  // Waiting for usb2's final record also means that usb1, queued before it, has finished.
  result("usb2");
  std::vector<std::string> started;
  for (const auto& text : log_texts("info")) {
    if (text.rfind("started selftest ", 0) == 0) {
      // 17 is the length of "started selftest ".
      started.push_back(text.substr(17));
    }
  }
  // Tests start in request order, with the unsupported "fan" included.
  EXPECT_EQ(started, (std::vector<std::string>{"fan", "led", "usb1", "usb2"}));
}

TEST_F(SelfTestProgramTest, OtherRecordsAreIgnoredAndLongTopicsAreHarmless) {
  // Each of the next records is refused before the acknowledgement, so none of them adds a status
  // record.
  request("usb1", R"({"command":"stop_test"})");
  request("usb1", R"([{"command":"start_test"}])");
  request("usb1", R"({"command":1})");
  request("usb1", "not json");
  request(std::string(30000, 'x'));
  request("usb1");
  // The last request is acknowledged and run; nothing before it on usb1 was.
  result("usb1");
  // Only the acknowledgement and the final record of the last request are present.
  EXPECT_EQ(statuses("usb1").size(), 2u);
  EXPECT_EQ(log_texts("warning"),
            std::vector<std::string>{"unsupported test '" + std::string(30000, 'x') + "'"});
  // The program is still running, so the 30000-character topic did not end it.
  EXPECT_FALSE(program->wait(std::chrono::milliseconds(0)).has_value());
}

}  // namespace
}  // namespace kx::gateway

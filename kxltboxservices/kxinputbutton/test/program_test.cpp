// The button program reading a pseudo-terminal that stands in for the input device, with a real
// broker.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/timing_priority.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kx::testsupport::ChildProcess;
using kx::testsupport::connect_beside;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::PtyPeer;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string BUTTON = ROOT + "/io/button";
const std::string EVENT = ROOT + "/io/button/event";

long millis(Clock::duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The program publishes and subscribes with QoS 1, and so does the observing client.
constexpr int QOS = 1;

std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
  struct input_event event {};
  event.type = type;
  event.code = code;
  event.value = value;
  return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}
std::string key(std::int32_t value) { return record(EV_KEY, KEY_1, value) + record(EV_SYN, 0, 0); }

long changed_after(const std::string& payload) {
  std::smatch match;
  if (!std::regex_search(payload, match, std::regex("\"changed_after\":(-?[0-9]+)"))) {
    return -1000000;
  }
  return std::stol(match[1]);
}

class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((broker.root() + "/dev").c_str(), 0755);
    ::mkdir((broker.root() + "/dev/input").c_str(), 0755);
    ASSERT_TRUE(device.claim_link(broker.root() + "/dev/input/event0"));
    device.start();
  }
  void start() {
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KXINPUTBUTTON_PROGRAM},
        ChildProcess::Environment{{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
    const auto ready = notify.receive(10s);
    ASSERT_TRUE(ready.has_value()) << program->output();
    EXPECT_EQ(*ready, "READY=1\n");
    // The device is opened right after the readiness report.
    ASSERT_TRUE(wait_for([&] { return program->output().find("Input button service started on /dev/input/event0") != std::string::npos; }));
  }
  // Stimulus timing: the button is held or released for this long.
  static void hold(Clock::time_point since, std::chrono::milliseconds duration) {
    std::this_thread::sleep_until(since + duration);
  }
  void press(std::int32_t value) { ASSERT_TRUE(device.write(key(value))); }

  kx::testsupport::TimingPriority priority;  // first: the members below inherit it
  MosquittoBroker broker;
  NotifySocket notify;
  PtyPeer device;
  MqttProbe observer{broker, {BUTTON + "/#"}, QOS};
  MqttProbe buttons = connect_beside(observer, [this] { return MqttProbe(broker, {BUTTON}, QOS); });
  std::unique_ptr<ChildProcess> program;
};

TEST_F(ButtonTest, ShortPressGivesRecordsThenSingle) {
  start();
  const auto pressed = Clock::now();
  press(1);
  ASSERT_TRUE(buttons.wait_on(BUTTON, 1)) << program->output();
  hold(pressed, 300ms);
  press(0);
  // As long as it was held: a loaded machine may wake this thread late to release it.
  const long held = millis(Clock::now() - pressed);
  ASSERT_TRUE(observer.wait_on(EVENT, 1)) << program->output();
  const auto records = observer.on(BUTTON);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      records[0].payload,
      std::regex(R"(\{"changed_after":[0-9]+,"state":"down","timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"\}$)")))
      << records[0].payload;
  EXPECT_TRUE(std::regex_match(
      records[1].payload,
      std::regex(R"(\{"changed_after":[0-9]+,"state":"up","timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"\}$)")))
      << records[1].payload;
  EXPECT_NEAR(changed_after(records[1].payload), held, 120);
  const auto event = observer.on(EVENT);
  EXPECT_EQ(event[0].payload, R"({"button_event":"single"})");
  EXPECT_FALSE(event[0].retained);
  EXPECT_NEAR(millis(event[0].arrival - records[1].arrival), 500, 150);
  // The last record is retained.
  MqttProbe late = connect_beside(observer, [this] { return MqttProbe(broker, {BUTTON}, QOS); });
  ASSERT_TRUE(late.wait_on(BUTTON, 1));
  EXPECT_TRUE(late.on(BUTTON)[0].retained);
  EXPECT_NE(late.on(BUTTON)[0].payload.find("\"state\":\"up\""), std::string::npos);
  EXPECT_NE(program->output().find("button press event occoured: Single"), std::string::npos);
  EXPECT_NE(program->output().find("button Up after PT0."), std::string::npos);
}

TEST_F(ButtonTest, HoldGivesLongSingleAtOneSecond) {
  start();
  const auto pressed = Clock::now();
  press(1);
  ASSERT_TRUE(observer.wait_on(BUTTON, 1));
  // Autorepeats while the press is timed produce nothing.
  press(2);
  press(2);
  ASSERT_TRUE(observer.wait_on(EVENT, 1, 3s));
  EXPECT_EQ(observer.on(EVENT)[0].payload, R"({"button_event":"long_single"})");
  // At least a second from the press as written: the program's handling only adds delay. At most
  // a little more than a second from the "down" record's arrival, which came the same way: a
  // loaded machine delays both alike.
  const long long_after = millis(observer.on(EVENT)[0].arrival - pressed);
  EXPECT_GE(long_after, 980);
  EXPECT_LE(millis(observer.on(EVENT)[0].arrival - observer.on(BUTTON)[0].arrival), 1250);
  hold(pressed, 1200ms);
  press(0);
  ASSERT_TRUE(observer.wait_on(BUTTON, 2));
  EXPECT_NEAR(changed_after(observer.on(BUTTON)[1].payload), 1200, 250);
  EXPECT_FALSE(observer.wait_on(EVENT, 2, 800ms));
  EXPECT_EQ(observer.on(BUTTON).size(), 2u);
}

TEST_F(ButtonTest, QuickPressesGiveDoubleTripleOrSingles) {
  start();
  // Three quick presses: triple at the third release, before its "up" record.
  for (int i = 0; i < 3; ++i) {
    const auto pressed = Clock::now();
    press(1);
    hold(pressed, 100ms);
    press(0);
    hold(pressed, 200ms);
  }
  ASSERT_TRUE(observer.wait_on(BUTTON, 6));
  std::vector<std::string> order;
  for (const auto& message : observer.messages()) {
    order.push_back(message.topic == EVENT ? message.payload
                                           : (message.payload.find("\"down\"") != std::string::npos ? "down" : "up"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"down", "up", "down", "up", "down",
                                             R"({"button_event":"triple"})", "up"}));
  // Two presses 400 ms apart: double; 600 ms apart: two singles.
  ASSERT_FALSE(observer.wait_on(EVENT, 2, 1200ms));  // the third press's timer ends unseen
  for (const auto gap : {400ms, 600ms}) {
    const std::size_t before = observer.on(EVENT).size();
    auto pressed = Clock::now();
    press(1);
    hold(pressed, 200ms);
    press(0);
    hold(pressed, 200ms + gap);
    pressed = Clock::now();
    press(1);
    hold(pressed, 200ms);
    press(0);
    const std::size_t expected = gap == 400ms ? 1 : 2;
    ASSERT_TRUE(observer.wait_on(EVENT, before + expected, 3s));
    EXPECT_FALSE(observer.wait_on(EVENT, before + expected + 1, 700ms));
    const auto events = observer.on(EVENT);
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].payload, gap == 400ms ? R"({"button_event":"double"})"
                                                : R"({"button_event":"single"})");
    }
  }
}

TEST_F(ButtonTest, AutorepeatFirstGivesBootPressAndOtherEventsAreIgnored) {
  start();
  // Other key codes, other event types, an unknown value and a record split across writes.
  ASSERT_TRUE(device.write(record(EV_KEY, KEY_2, 1) + record(EV_MSC, 4, 2) + record(EV_KEY, KEY_1, 7)));
  const std::string repeat = key(2);
  ASSERT_TRUE(device.write(repeat.substr(0, 10)));
  ASSERT_TRUE(wait_for([&] { return program->output().find("unknown value: 7") != std::string::npos; }));
  ASSERT_TRUE(device.write(repeat.substr(10)));
  ASSERT_TRUE(observer.wait_on(EVENT, 1));
  EXPECT_EQ(observer.on(EVENT)[0].payload, R"({"button_event":"boot_press"})");
  EXPECT_TRUE(observer.on(BUTTON).empty());
  press(2);
  press(0);
  ASSERT_TRUE(observer.wait_on(BUTTON, 1));
  EXPECT_NE(observer.on(BUTTON)[0].payload.find("\"state\":\"up\""), std::string::npos);
  EXPECT_FALSE(observer.wait_on(EVENT, 2, 700ms));
}

TEST_F(ButtonTest, MissingOrClosedDeviceEndsTheProgram) {
  start();
  // A record read back shows the device is open before it goes away.
  press(1);
  ASSERT_TRUE(buttons.wait_on(BUTTON, 1)) << program->output();
  device.unplug();
  EXPECT_EQ(program->wait(5s), 1);
  EXPECT_TRUE(program->output().find("Error: input device closed") != std::string::npos ||
              program->output().find("Error: Input/output error") != std::string::npos)
      << program->output();

  ::unlink((broker.root() + "/dev/input/event0").c_str());
  ChildProcess missing({KXINPUTBUTTON_PROGRAM}, {{"KX_ROOT", broker.root()}});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_NE(missing.output().find("Error: No such file or directory\n"), std::string::npos)
      << missing.output();
}

TEST_F(ButtonTest, EndsWhenTheBrokerConnectionDies) {
  start();
  press(1);
  ASSERT_TRUE(observer.wait_on(BUTTON, 1));
  broker.stop();
  const auto stopped = Clock::now();
  EXPECT_EQ(program->wait(5s), 1);
  EXPECT_LT(millis(Clock::now() - stopped), 1500);
  EXPECT_NE(program->output().find("Error: MQTT connection closed"), std::string::npos)
      << program->output();
}

}  // namespace

// The status LED controller against a real broker, fake LED files and a readiness socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/temp_dir.hpp"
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
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string LEFT = ROOT + "/io/led/left";
const std::string RIGHT = ROOT + "/io/led/right";
const std::string STATUS = ROOT + "/system/status";
const std::string ERROR_LOG = ROOT + "/log/live/error/status_monitor";

std::string color(int r, int g, int b) {
  return "{\"color\":\"rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " +
         std::to_string(b) + ")\"}";
}

// The program publishes and subscribes with QoS 1, and so does the observing client.
constexpr int QOS = 1;

std::vector<std::string> payloads(const std::vector<MqttProbe::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    texts.push_back(message.payload);
  }
  return texts;
}

long millis(Clock::duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Steps of a timed sequence from index `first` on: none early, none far late (a loaded machine
// delays single wake-ups and deliveries, by up to two seconds), and on average on the period, the one step a
// loaded machine lengthened most left out. A record that arrived late shortens the step after it
// by as much as it lengthened its own: that step is early only beyond it.
template <typename Records>
void expect_period(const Records& records, std::size_t first, std::chrono::milliseconds period) {
  const long step = static_cast<long>(period.count());
  long longest = step;
  long late_before = 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    const long gap = millis(records[i].arrival - records[i - 1].arrival);
    EXPECT_GE(gap, step - 150 - late_before) << i;
    EXPECT_LE(gap, step + 2000) << i;
    longest = std::max(longest, gap);
    late_before = std::max(0L, gap - step);
  }
  if (records.size() > first) {
    const long total = millis(records.back().arrival - records[first - 1].arrival) - (longest - step);
    EXPECT_NEAR(total / static_cast<long>(records.size() - first), step, 150);
  }
}

// A blink step: a wake-up comes a period after the one before, so a loaded machine only lengthens
// a step (up to two seconds) and shortens the next by no more than it delayed one record's arrival; a
// second loop beside the first would halve the steps.
template <typename Records>
void expect_blink_step(const Records& records, std::size_t i) {
  const long gap = millis(records[i].arrival - records[i - 1].arrival);
  EXPECT_GE(gap, 600) << i;
  EXPECT_LE(gap, 2750) << i;
}

class StatusMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* channel : {"red", "green", "blue"}) {
      for (int number : {1, 2}) {
        write(file(channel, number), "0");
      }
    }
  }

  void write(const std::string& relative, const std::string& text) {
    const std::string path = broker.root() + "/" + relative;
    std::string dir = path.substr(0, path.rfind('/'));
    std::string partial;
    for (std::size_t i = 1; i <= dir.size(); ++i) {
      if (i == dir.size() || dir[i] == '/') {
        ::mkdir(dir.substr(0, i).c_str(), 0755);
      }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string file(const std::string& channel, int number) {
    return "sys/class/leds/pca963x:" + channel + std::to_string(number) + "/brightness";
  }
  std::string brightness(int number) {
    return read_file(broker.root() + "/" + file("red", number)) + "/" +
           read_file(broker.root() + "/" + file("green", number)) + "/" +
           read_file(broker.root() + "/" + file("blue", number));
  }
  void set_box(int generation) {
    write("proc/device-tree/model",
          std::string("Korvalune Solvanta box ") + std::to_string(generation) + std::string(1, '\0'));
  }

  // Starts the program and waits for its readiness.
  void start() {
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KXSTATUSMONITOR_PROGRAM},
        ChildProcess::Environment{{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
    const auto ready = notify.receive(10s);
    ASSERT_TRUE(ready.has_value()) << program->output();
    EXPECT_EQ(*ready, "READY=1\n");
    // The status subscription is sent without waiting for the broker's answer, so readiness may
    // come first: unknown statuses, numbered, until the program reports the one sent last.
    int sent = 0;
    ASSERT_TRUE(wait_for(
        [&] {
          const std::string check = "subscription_check_" + std::to_string(++sent);
          send(check);
          return observer.wait_for_text(ERROR_LOG, "`" + check + "`", 1s);
        },
        20s))
        << program->output();
    observer.clear(ERROR_LOG);
    observer.clear(STATUS);
  }
  void send(const std::string& status) { observer.publish(STATUS, "{\"status\":\"" + status + "\"}"); }

  kx::testsupport::TimingPriority priority;  // first: the members below inherit it
  MosquittoBroker broker;
  NotifySocket notify;
  MqttProbe observer{broker, {ROOT + "/#"}, QOS};
  std::unique_ptr<ChildProcess> program;
};

TEST_F(StatusMonitorTest, StartsWhiteAndShowsSteadyStatusesAndFlashes) {
  set_box(2);
  start();
  EXPECT_EQ(brightness(2), "5/5/5");
  EXPECT_EQ(brightness(1), "0/0/0");
  {
    // The colour record is retained.
    MqttProbe late = connect_beside(observer, [this] { return MqttProbe(broker, {LEFT}, QOS); });
    ASSERT_TRUE(late.wait_on(LEFT, 1));
    EXPECT_EQ(late.on(LEFT).front().payload, color(255, 255, 255));
    EXPECT_TRUE(late.on(LEFT).front().retained);
  }
  EXPECT_TRUE(observer.on(RIGHT).empty());  // already off: nothing published

  send("error");
  ASSERT_TRUE(observer.wait_on(LEFT, 2)) << program->output();
  EXPECT_EQ(observer.on(LEFT).back().payload, color(255, 0, 0));
  EXPECT_EQ(brightness(2), "5/0/0");

  send("software_update_in_progress");
  ASSERT_TRUE(observer.wait_on(LEFT, 3));
  EXPECT_EQ(observer.on(LEFT).back().payload, color(255, 255, 0));
  EXPECT_EQ(brightness(2), "5/5/0");

  // Invalid records change nothing and are logged.
  for (const std::string payload : {R"({"status":"READY"})", "{}", "", R"({"status":"ready","status":"error"})"}) {
    observer.publish(STATUS, payload);
  }
  ASSERT_TRUE(observer.wait_on(ERROR_LOG, 4)) << program->output();
  EXPECT_NE(observer.on(ERROR_LOG).front().payload.find(
                "Invalid status message received: unknown status `READY`"),
            std::string::npos);
  EXPECT_NE(observer.on(ERROR_LOG).front().payload.find("\"origin\":\"status_monitor\""),
            std::string::npos);

  // The same colour again writes nothing; the flash lights the right LED for 50 ms.
  send("software_update_in_progress");
  send("device_connected");
  const auto flashed = Clock::now();
  ASSERT_TRUE(wait_for([&] { return brightness(1) == "5/5/5"; }, 5s));
  ASSERT_TRUE(wait_for([&] { return brightness(1) == "0/0/0"; }, 5s));
  // Lit only after the request was sent, so its 50 ms all lie after that point.
  EXPECT_GE(millis(Clock::now() - flashed), 45);
  EXPECT_LT(millis(Clock::now() - flashed), 2000);
  ASSERT_TRUE(observer.wait_on(RIGHT, 2));
  const auto right = observer.on(RIGHT);
  EXPECT_EQ(payloads(right), (std::vector<std::string>{color(255, 255, 255), color(0, 0, 0)}));
  EXPECT_LT(millis(right[1].arrival - right[0].arrival), 1000);
  EXPECT_EQ(observer.on(LEFT).size(), 3u);
  EXPECT_EQ(brightness(1), "0/0/0");

  // Statuses queued behind a flash are all handled, in order.
  send("usb_stick_attached");
  send("device_updated");
  send("ready");
  ASSERT_TRUE(observer.wait_on(RIGHT, 6));
  ASSERT_TRUE(observer.wait_on(LEFT, 4));
  EXPECT_EQ(payloads(observer.on(RIGHT)),
            (std::vector<std::string>{color(255, 255, 255), color(0, 0, 0), color(0, 255, 255),
                                      color(0, 0, 0), color(0, 255, 0), color(0, 0, 0)}));
  EXPECT_EQ(observer.on(LEFT).back().payload, color(0, 0, 255));
  EXPECT_EQ(brightness(2), "0/0/5");
}

TEST_F(StatusMonitorTest, BlinksFromOneLoop) {
  set_box(2);
  start();
  ASSERT_TRUE(observer.wait_on(LEFT, 1));
  observer.clear();
  send("cloud_not_associated");
  ASSERT_TRUE(observer.wait_on(LEFT, 2));  // blue at once, off 750 ms later
  // Off and on again before the running loop woke: the earlier loop must not toggle beside the
  // new one.
  send("ready");
  send("cloud_not_associated");
  ASSERT_TRUE(observer.wait_on(LEFT, 7, 10s));
  const auto left = observer.on(LEFT);
  EXPECT_EQ(left[0].payload, color(0, 0, 255));
  EXPECT_EQ(left[1].payload, color(0, 0, 0));
  expect_blink_step(left, 1);
  // "ready" showed blue at once; then the new loop alternates every 750 ms.
  EXPECT_EQ(left[2].payload, color(0, 0, 255));
  // The new loop starts from the off phase the earlier one left: its first wake-up shows blue
  // (no change), the second switches off (late by up to two seconds on a loaded machine).
  EXPECT_GE(millis(left[3].arrival - left[2].arrival), 1450);
  EXPECT_LE(millis(left[3].arrival - left[2].arrival), 3500);
  for (std::size_t i = 3; i < left.size(); ++i) {
    EXPECT_EQ(left[i].payload, i % 2 == 1 ? color(0, 0, 0) : color(0, 0, 255)) << i;
    if (i > 3) {
      expect_blink_step(left, i);
    }
  }

  // error: steady red at once; critical: blinking red.
  observer.clear();
  send("error");
  ASSERT_TRUE(observer.wait_on(LEFT, 1));
  EXPECT_EQ(observer.on(LEFT)[0].payload, color(255, 0, 0));
  send("critical");
  ASSERT_TRUE(observer.wait_on(LEFT, 4, 5s));
  const auto red = observer.on(LEFT);
  std::vector<std::string> texts = payloads(red);
  texts.resize(4);
  EXPECT_EQ(texts, (std::vector<std::string>{color(255, 0, 0), color(0, 0, 0), color(255, 0, 0),
                                             color(0, 0, 0)}));
  expect_period(red, 2, 750ms);
  // Steady again: no toggle after the loop's last wake-up.
  send("ready");
  ASSERT_TRUE(wait_for([&] { return observer.on(LEFT).back().payload == color(0, 0, 255); }, 3s));
  const std::size_t settled = observer.on(LEFT).size();
  EXPECT_FALSE(wait_for([&] { return observer.on(LEFT).size() > settled; }, 1600ms));
  EXPECT_EQ(brightness(2), "0/0/5");
}

TEST_F(StatusMonitorTest, LedTestCyclesBothLedsAndRestoresBlinking) {
  set_box(1);
  start();
  EXPECT_EQ(brightness(2), "255/255/255");
  send("cloud_connection_check_successful");
  ASSERT_TRUE(observer.wait_on(LEFT, 3));  // white, green, off
  observer.clear();
  send("led_test");
  ASSERT_TRUE(observer.wait_on(RIGHT, 8, 10s));
  const std::vector<std::string> cycle = {color(0, 0, 0),     color(255, 0, 0),   color(0, 255, 0),
                                          color(0, 0, 255),   color(255, 0, 255), color(0, 255, 255),
                                          color(255, 255, 0), color(255, 255, 255)};
  // The right LED was off: its first record is red; afterwards it is off again.
  const auto right = observer.on(RIGHT);
  std::vector<std::string> expected(cycle.begin() + 1, cycle.end());
  expected.push_back(color(0, 0, 0));
  EXPECT_EQ(payloads(right), expected);
  expect_period(right, 1, 500ms);
  EXPECT_EQ(brightness(1), "0/0/0");
  // The left LED shows the same cycle, then blinks green again.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto left = observer.on(LEFT);
        return left.size() >= 3 && left.back().payload == color(0, 255, 0) &&
               left[left.size() - 2].payload == color(0, 0, 0) &&
               left[left.size() - 3].payload == color(0, 255, 0);
      },
      5s));
  const auto left = observer.on(LEFT);
  std::vector<std::string> cycle_seen = payloads(left);
  cycle_seen.resize(cycle_seen.size() - 3);
  if (!cycle_seen.empty() && cycle_seen.front() != color(0, 0, 0)) {
    cycle_seen.insert(cycle_seen.begin(), color(0, 0, 0));  // the LED was off already
  }
  EXPECT_EQ(cycle_seen, cycle);
  const std::size_t n = left.size();
  expect_blink_step(left, n - 2);
  expect_blink_step(left, n - 1);
}

TEST_F(StatusMonitorTest, UnreadableBrightnessFileEndsTheProgram) {
  ::unlink((broker.root() + "/" + file("green", 1)).c_str());
  ChildProcess failing({KXSTATUSMONITOR_PROGRAM}, {{"KX_ROOT", broker.root()}});
  EXPECT_EQ(failing.wait(), 1);
  EXPECT_NE(failing.output().find("Error: failed to read led device file '" + broker.root() + "/" +
                                  file("green", 1) + "': No such file or directory"),
            std::string::npos)
      << failing.output();
  write(file("green", 1), "abc");
  ChildProcess garbled({KXSTATUSMONITOR_PROGRAM}, {{"KX_ROOT", broker.root()}});
  EXPECT_EQ(garbled.wait(), 1);
  EXPECT_NE(garbled.output().find("Error: failed to parse led device file"), std::string::npos)
      << garbled.output();
  EXPECT_EQ(brightness(2), "0/0/0");  // the LEDs are not touched
}

TEST_F(StatusMonitorTest, EndsWhenTheBrokerConnectionDies) {
  start();
  ASSERT_TRUE(observer.wait_on(LEFT, 1));
  broker.stop();
  const auto stopped = Clock::now();
  EXPECT_EQ(program->wait(5s), 1);
  EXPECT_LT(millis(Clock::now() - stopped), 1500);
  EXPECT_NE(program->output().find("Error: MQTT connection closed"), std::string::npos)
      << program->output();
}

TEST_F(StatusMonitorTest, FailedReadinessNotificationEndsTheProgram) {
  ChildProcess failing({KXSTATUSMONITOR_PROGRAM},
                       {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", broker.root() + "/none"}});
  EXPECT_EQ(failing.wait(), 1);
  EXPECT_NE(failing.output().find("Error: Failed to send notification to systemd\n\nCaused by:\n"
                                  "    cannot connect to '" + broker.root() + "/none'"),
            std::string::npos)
      << failing.output();
}

}  // namespace

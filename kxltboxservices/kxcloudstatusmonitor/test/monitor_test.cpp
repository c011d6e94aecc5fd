// The monitor program with a stand-in journal reader first on PATH and a real broker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"
#include "kxcloudstatusmonitor/monitor.hpp"

namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;
using kxcloudstatusmonitor::classify_line;

// INFO_LOG is the topic on which the program's info log lines arrive, as the waits on log text
// show.
const std::string STATE = "com/korvalune/gateway/cloud/connection_state";
const std::string INFO_LOG = "com/korvalune/gateway/log/live/info/cloud_status_monitor";
const std::string CONNACK = "1700000000: Received CONNACK on connection local.4770-QX3R7TZ5KW2M.";
const std::string SUBSCRIBE = "1700000000: Bridge local.4770-QX3R7TZ5KW2M doing local SUBSCRIBE on topic korvalune/#";

// Matching is case-sensitive and by substring. "locall" still matches, while "remote" and a
// lower-case "received" do not, and the subscribe pattern needs its exact topic prefix after
// "Bridge local".
TEST(ClassifyLine, Patterns) {
  const struct {
    std::string line;
    std::optional<bool> expected;
  } cases[] = {
      {CONNACK, true},
      {"Received CONNACK on connection local", true},
      {"Received CONNACK on connection locall", true},
      {"Received CONNACK on connection remote", std::nullopt},
      {"received CONNACK on connection local", std::nullopt},
      {SUBSCRIBE, false},
      {"Bridge local doing local SUBSCRIBE on topic korvalune/", false},
      {"Bridge local.x doing local SUBSCRIBE on topic com/korvalune/gateway", std::nullopt},
      {"doing local SUBSCRIBE on topic korvalune/ Bridge local", std::nullopt},
      {SUBSCRIBE + " Received CONNACK on connection local", true},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_line(c.line), c.expected) << c.line;
  }
}

class MonitorProgramTest : public ::testing::Test {
 protected:
  MonitorProgramTest() : probe(broker, {STATE, "com/korvalune/gateway/log/live/#"}) {
    ::mkdir((broker.root() + "/bin").c_str(), 0755);
    const std::string stand_in = broker.root() + "/bin/journalctl";
    std::ofstream(stand_in) << "#!/bin/sh\necho \"$*\" >> \"" << broker.root() << "/calls.log\"\n"
                            << "if [ -n \"$JOURNAL_END\" ]; then cat \"" << journal() << "\"\n"
                            << "  while [ ! -e \"" << release() << "\" ]; do sleep 0.05; done; cat \"" << release() << "\"; exit 0; fi\n"
                            << "exec tail -n +1 -f --pid=$PPID \"" << journal() << "\"\n";
    ::chmod(stand_in.c_str(), 0755);
    // Creates the journal empty so the follower has a file from the start.
    std::ofstream(journal()).flush();
  }
  std::string journal() const { return broker.root() + "/journal.txt"; }
  // The ending journal stand-in waits for this file, writes it out too and exits.
  std::string release() const { return broker.root() + "/release"; }
  void append(const std::string& line) { std::ofstream(journal(), std::ios::app) << line << "\n"; }
  void start(kx::testsupport::ChildProcess::Environment extra = {}) {
    extra.emplace_back("KX_ROOT", broker.root());
    extra.emplace_back("PATH", broker.root() + "/bin:" + std::getenv("PATH"));
    program = std::make_unique<kx::testsupport::ChildProcess>(std::vector<std::string>{KXCLOUDSTATUSMONITOR_PROGRAM},
                                                              extra);
  }
  // Payloads of every message the probe recorded on the state topic.
  std::vector<std::string> states() const {
    std::vector<std::string> payloads;
    for (const auto& message : probe.on(STATE)) {
      payloads.push_back(message.payload);
    }
    return payloads;
  }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe;
  std::unique_ptr<kx::testsupport::ChildProcess> program;
};

TEST_F(MonitorProgramTest, PublishesTransitionsOnly) {
  // This line is read too, since the follower starts at line one, but it matches nothing.
  append("before the monitor started");
  start();
  ASSERT_TRUE(probe.wait_for_text(INFO_LOG, "Monitoring mosquitto bridge connection...")) << program->output();
  // The single state so far is the initial false.
  ASSERT_TRUE(wait_for([&] { return states().size() == 1; })) << program->output();
  append(CONNACK);
  // The second CONNACK repeats the current state and publishes nothing.
  append(CONNACK);
  ASSERT_TRUE(probe.wait_for_text(INFO_LOG, "cloud connection established"));
  // A subscription on another topic is ignored.
  append("Bridge local.x doing local SUBSCRIBE on topic com/korvalune/gateway/#");
  append(SUBSCRIBE);
  append(SUBSCRIBE);
  ASSERT_TRUE(probe.wait_for_text(INFO_LOG, "cloud connection lost"));
  append(CONNACK);
  // Four states: the initial false, then true, false and true.
  ASSERT_TRUE(wait_for([&] { return states().size() == 4; }));
  EXPECT_EQ(states(), (std::vector<std::string>{R"({"connected":false})", R"({"connected":true})",
                                                 R"({"connected":false})", R"({"connected":true})"}));
  for (const auto& message : probe.on(STATE)) {
    EXPECT_FALSE(message.retained);  // live deliveries; the retained copy is checked below
  }
  // journalctl was started exactly once, with these arguments.
  EXPECT_EQ(read_file(broker.root() + "/calls.log"), "-f -u mosquitto-bridge\n");
  // A subscriber connecting after all publishes receives the last state as a retained message.
  kx::testsupport::MqttProbe late =
      kx::testsupport::connect_beside(probe, [this] { return kx::testsupport::MqttProbe(broker, {STATE}); });
  ASSERT_TRUE(late.wait_for_message(STATE));
  EXPECT_TRUE(late.on(STATE).front().retained);
  EXPECT_EQ(late.on(STATE).front().payload, R"({"connected":true})");
  // The monitor is still running, since wait yields no status within 100 ms.
  EXPECT_FALSE(program->wait(std::chrono::milliseconds(100)));
}

TEST_F(MonitorProgramTest, EndsWithTheJournal) {
  append(CONNACK);
  start({{"JOURNAL_END", "1"}});
  // Two states: the initial false and the true from the CONNACK already in the journal.
  ASSERT_TRUE(wait_for([&] { return states().size() == 2; })) << program->output();
  EXPECT_EQ(states().back(), R"({"connected":true})");
  std::ofstream(release()) << "\xff\xfe\n" << SUBSCRIBE << "\n";
  // The invalid line ends the monitor before the subscription line is looked at.
  EXPECT_EQ(program->wait(), 0) << program->output();
  // No false was published, so the subscription line was never acted on.
  EXPECT_EQ(states().size(), 2U);
}

TEST_F(MonitorProgramTest, Failures) {
  // With no journalctl on PATH, spawning the reader fails and the program ends with 1.
  start({{"PATH", "/nonexistent"}});
  EXPECT_EQ(program->wait(), 1);
  EXPECT_NE(program->output().find("Error: Failed to spawn journalctl"), std::string::npos) << program->output();

  // The broker goes away: the monitor ends at once instead of reading on.
  // Whether the first run's state reached the broker before it ended is open; the journal
  // reader is started only once the second run has published its own.
  start();
  ASSERT_TRUE(wait_for([&] { return read_file(broker.root() + "/calls.log") == "-f -u mosquitto-bridge\n"; }))
      << program->output();
  broker.stop();
  // After the broker stops, the monitor must end with 1 within ten seconds.
  EXPECT_EQ(program->wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(program->output().find("Error: MQTT connection closed"), std::string::npos) << program->output();
}

}  // namespace

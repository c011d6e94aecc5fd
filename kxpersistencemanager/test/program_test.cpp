/*
 * Runs the built service as a child process rooted in the broker's temporary directory, and checks
 * it end to end: exit code and logged error without configuration, republishing after the broker
 * loses its retained messages, a data file that stays parseable when the process is killed during
 * writes, and one warning per start for a retained payload too deeply nested. Readiness sent over
 * NOTIFY_SOCKET tells the tests when start-up republishing is done, before they publish or kill.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string REGISTRATION = ROOT + "/cloud/registration_state";
const std::string TENANT = ROOT + "/cloud/tenant_id";
const std::string RECENT = ROOT + "/devices/recent";

class PersistenceProgramTest : public ::testing::Test {
 protected:
  // The data directory must exist before start; the service does not create it here.
  void SetUp() override { std::filesystem::create_directories(broker.root() + "/data"); }

  void configure() const {
    std::filesystem::create_directories(broker.root() + "/etc/korvalune/gateway");
    std::ofstream(broker.root() + "/etc/korvalune/gateway/persistence.conf")
        << R"({"persisted_topics":[")" << REGISTRATION << "\",\"" << TENANT << "\",\"" << RECENT << "\"]}";
  }
  std::string data_file() const { return broker.root() + "/data/persistence_data.json"; }

  // KX_ROOT moves the service's paths under the broker's root; NOTIFY_SOCKET is set only when a
  // readiness message is wanted.
  std::unique_ptr<ChildProcess> start(const std::string& notify_path = "") const {
    ChildProcess::Environment environment{{"KX_ROOT", broker.root()}};
    if (!notify_path.empty()) {
      environment.emplace_back("NOTIFY_SOCKET", notify_path);
    }
    return std::make_unique<ChildProcess>(std::vector<std::string>{KX_PERSISTENCE_MANAGER_PROGRAM},
                                          environment, broker.root() + "/program.log");
  }

  kx::testsupport::MosquittoBroker broker;
};

TEST_F(PersistenceProgramTest, WithoutConfigurationExitsWithTheError) {
  MqttProbe probe(broker, {ROOT + "/log/live/#"});
  // No configuration was written, so the constructor throws a ConfigurationException.
  auto program = start();
  // main returns 1 for a configuration error, and the test expects that code.
  EXPECT_EQ(program->wait(), 1) << program->output();
  ASSERT_TRUE(probe.wait_for_message(ROOT + "/log/live/error/persistence_manager"));
  const auto record = nlohmann::json::parse(probe.on(ROOT + "/log/live/error/persistence_manager").front().payload);
  EXPECT_EQ(record["message"], "Erroneous configuration: could not load persistence manager config file " +
                                   broker.root() + "/etc/korvalune/gateway/persistence.conf");
}

TEST_F(PersistenceProgramTest, StoredTopicsAreRetainedAgainOnAFreshBroker) {
  configure();
  kx::testsupport::NotifySocket notify(broker.root() + "/notify");
  auto program = start(notify.path());
  EXPECT_EQ(notify.receive(), "READY=1");
  {
    MqttProbe probe(broker, {});
    probe.publish(REGISTRATION, R"({"registered":true})", true);
    probe.publish(RECENT, R"(["HB4N8CD2LP6S"])", true);
    // An empty retained payload clears the tenant topic, which the service stores as null.
    probe.publish(TENANT, "", true);
    ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find("\"" + TENANT + "\": null") != std::string::npos; }))
        << read_file(data_file());
  }
  // SIGKILL gives the service no chance to clean up; only what was already written survives.
  program->signal(SIGKILL);
  program->wait();
  // The broker restart clears every retained message, so what follows can only come from the data
  // file.
  broker.restart();  // loses every retained message

  program = start();
  MqttProbe probe(broker, {});
  // The tenant becomes {} in the file only after the service republished it and the broker sent
  // "{}" back through the subscription, so start-up is done.
  ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find("\"" + TENANT + "\": {}") != std::string::npos; }))
      << read_file(data_file());
  // Connected beside the first probe, as the waker pattern needs; it receives what the restarted
  // service retained.
  MqttProbe late =
      kx::testsupport::connect_beside(probe, [this] { return MqttProbe(broker, {REGISTRATION, RECENT, TENANT}); });
  ASSERT_TRUE(late.wait_for_message(REGISTRATION));
  ASSERT_TRUE(late.wait_for_message(RECENT));
  ASSERT_TRUE(late.wait_for_message(TENANT));
  EXPECT_EQ(late.on(REGISTRATION).front().payload, "{\"registered\":true}\n");
  EXPECT_TRUE(late.on(REGISTRATION).front().retained);
  EXPECT_EQ(late.on(RECENT).front().payload, "[\"HB4N8CD2LP6S\"]\n");
  // The stored null goes out as "{}".
  EXPECT_EQ(late.on(TENANT).front().payload, "{}");
}

TEST_F(PersistenceProgramTest, KillDuringWritesNeverLeavesAnUnparsableFile) {
  configure();
  MqttProbe probe(broker, {});
  // Five rounds, each killing a new process at a different point of a write burst.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    kx::testsupport::NotifySocket notify(broker.root() + "/notify" + std::to_string(round));
    auto program = start(notify.path());
    // Publishing before readiness could race with the start-up republishing.
    ASSERT_EQ(notify.receive(), "READY=1");  // its start-up republishing is done
    // Wait until this incarnation stores a change, then keep changing and kill it mid-stream.
    const std::string marker = "round-" + std::to_string(round);
    probe.publish(TENANT, "{\"tenant_id\":\"" + marker + "\"}", true);
    // Ensures this process has written at least once before the burst begins.
    ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find(marker) != std::string::npos; }));
    // The burst grows with each round, from 40 to 92 messages, and each payload is longer than the
    // last, so the kill hits writes of varying size.
    for (int i = 0; i < 40 + round * 13; ++i) {
      probe.publish(RECENT, "[\"" + std::string(100 + i, 'A' + round) + std::to_string(i) + "\"]", true);
    }
    program->signal(SIGKILL);
    program->wait();
    const std::string text = read_file(data_file());
    // The atomic write must leave either the old or the new whole file, never a partial one.
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
  }
}

TEST_F(PersistenceProgramTest, RetainedPayloadNestedTooDeeplyGivesOneWarningAtEveryStart) {
  configure();
  MqttProbe probe(broker, {ROOT + "/log/live/warning/persistence_manager"});
  // Retained: every incarnation receives it again at its subscription.
  probe.publish(TENANT, std::string(100000, '[') + std::string(100000, ']'), true);
  const std::string warning = "dropping the message on '" + TENANT + "': JSON document nested deeper than 128 levels";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    kx::testsupport::NotifySocket notify(broker.root() + "/notify" + std::to_string(round));
    auto program = start(notify.path());
    ASSERT_EQ(notify.receive(), "READY=1");
    // One more warning per round: the first start gives one, the second a second.
    ASSERT_TRUE(wait_for([&] { return probe.messages().size() >= static_cast<std::size_t>(round); }));
    // It goes on storing what arrives after the deep payload.
    const std::string marker = "[\"round " + std::to_string(round) + "\"]";
    probe.publish(RECENT, marker, true);
    ASSERT_TRUE(wait_for([&] { return read_file(data_file()).find("round " + std::to_string(round)) != std::string::npos; }))
        << read_file(data_file());
    // The deep payload is dropped before storage, so the tenant never appears in the file.
    EXPECT_EQ(read_file(data_file()).find(TENANT), std::string::npos);
    // 128 plus the signal number shows the process ended by SIGTERM rather than crashing.
    EXPECT_EQ(program->stop(SIGTERM), 128 + SIGTERM) << program->output();  // ended by the signal, not a crash
    const auto warnings = probe.messages();
    // Exactly one warning per start, not repeated while the process runs.
    ASSERT_EQ(warnings.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(nlohmann::json::parse(warnings.back().payload)["message"], warning);
  }
}

}  // namespace

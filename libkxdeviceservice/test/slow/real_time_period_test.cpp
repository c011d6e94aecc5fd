// The real-time data of a running device program at the default transfer rate of 60 s: about two
// minutes, so this binary has its own timeout and label.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/utils/iso8601.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using Json = nlohmann::json;
using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

const std::string ROOT = "com/korvalune/gateway";
const std::string SERIAL = "SER000000001";

TEST(RealTimePeriodTest, AnUnchangedValueRepeatsEverySixtyToSixtyOneSeconds) {
  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe(broker, {ROOT + "/#", "korvalune/#"});
  probe.publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
  probe.publish(ROOT + "/cloud/tenant_id", R"({"tenant_id":"T1"})", true);
  probe.publish(ROOT + "/cloud/connection_state", R"({"connected":true})", true);
  ChildProcess device({std::string(KXDEVFAKE_DIRECTORY) + "/kxdevfake", "/dev/ttyFAKE0", "1-1.2", SERIAL},
                      {{"KX_ROOT", broker.root()}});
  std::string process;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& message : probe.messages()) {
      if (message.topic.rfind(ROOT + "/proc/", 0) == 0 && message.topic.size() > 5 &&
          message.topic.compare(message.topic.size() - 5, 5, "/data") == 0 &&
          message.payload.find("\"idle\"") != std::string::npos) {
        process = message.topic.substr(0, message.topic.size() - 5);
        return true;
      }
    }
    return false;
  }, 10s));
  probe.publish(process + "/cmd", R"({"command":"start","parameter":{"opc_port":0,"rest_port":0}})");

  // The first pass sends the value; then, unchanged, it is due again after 60 s, at the first pass
  // of the 1 s loop after that.
  const std::string values = "korvalune/ltbox/telemetry/" + SERIAL + "/realtimeData";
  ASSERT_TRUE(wait_for([&] { return probe.on(values).size() >= 1; }, 20s));
  ASSERT_TRUE(wait_for([&] { return probe.on(values).size() >= 3; }, 130s));
  const auto messages = probe.on(values);
  std::vector<kx::utils::TimePoint> sent;
  for (std::size_t i = 0; i < 3; ++i) {
    const Json document = Json::parse(messages[i].payload);
    ASSERT_EQ(document.at("values").size(), 1u);
    EXPECT_DOUBLE_EQ(document.at("values").at(0).at("value").get<double>(), 21.5);
    sent.push_back(kx::utils::time_point_from_iso8601_string(
        document.at("values").at(0).at("sentAt").get<std::string>()));
  }
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Stamped by the program, to the millisecond: never before 60 s; the loop's period and the
    // length of a pass on a busy machine after that.
    const auto spacing = sent[i] - sent[i - 1];
    EXPECT_GE(spacing, 60s);
    EXPECT_LE(spacing, 61500ms);
    // As seen by a client of the broker.
    const auto arrival = messages[i].arrival - messages[i - 1].arrival;
    EXPECT_GE(arrival, 59900ms);
    EXPECT_LE(arrival, 61500ms);
  }
  EXPECT_EQ(probe.on("korvalune/telemetry/" + SERIAL + "/dispatcher/temperature/metaData").size(), 1u);
  probe.publish(process + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(device.wait(10s), 0);
}

}  // namespace

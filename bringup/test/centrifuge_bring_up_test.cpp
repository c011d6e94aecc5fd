// The local bring-up with the simulated direct-USB centrifuge: the process manager starts the
// centrifuge service for the listed resource, the controller lists it and starts it, and its
// model is served over JSON.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/process_topic.hpp"
#include "kx/testsupport/bring_up.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using nlohmann::json;
using kx::testsupport::BringUp;
using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// Root of the MQTT topics; the probe subscribes to everything below it with the # wildcard.
const std::string ROOT = "com/korvalune/gateway";
const std::string SERIAL = "CF0000000001";

// Parses without exceptions: text that is not JSON gives a discarded value, whose is_object() is
// false, so the checks below skip it instead of throwing.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// GETs a path on the local REST port. -f makes curl fail on an HTTP error status, so a server that
// is not ready yet gives nullopt and the caller retries. A body that is not JSON still gives a
// (discarded) value.
std::optional<json> get(int port, const std::string& target) {
  ChildProcess curl({"curl", "-s", "-f", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + target});
  if (curl.wait(10s) != 0) {
    return std::nullopt;
  }
  return parse(curl.output());
}

TEST(CentrifugeBringUpTest, SimulatedCentrifugeIsAvailableAndServesItsModel) {
  BringUp bring_up;
  MqttProbe probe(bring_up.port(), {ROOT + "/#"});
  // Matches the serial number anywhere in the raw payload, without parsing it.
  ASSERT_TRUE(probe.wait_for_message(
      ROOT + "/devices/available",
      [](const auto& message) { return message.payload.find(SERIAL) != std::string::npos; }, 60s))
      << bring_up.output();

  // The centrifuge's process: the one whose metadata names its serial number, once running.
  int rest = 0;
  int opc = 0;
  // Each poll scans all of probe.messages() from the start. Processes that are still starting are
  // passed over until one reports running.
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& message : probe.messages()) {
          // Only topics that process_id_of_topic accepts with the /data suffix carry process
          // metadata.
          if (!kx::gateway::process_id_of_topic(message.topic, "/data")) {
            continue;
          }
          const json data = parse(message.payload);
          if (data.is_object() && data.value("serial_number", "") == SERIAL && data.value("state", "") == "running") {
            EXPECT_EQ(data.value("class", ""), "centrifuge");
            // The resource list must hold only the tty link inside the bring-up's sandbox.
            EXPECT_EQ(data.at("resource"), json::array({bring_up.sandbox() + "/dev/ttyACM0"}));
            // A missing port stays 0, which makes the requests below fail.
            rest = data.value("rest_port", 0);
            opc = data.value("opc_port", 0);
            return true;
          }
        }
        return false;
      },
      60s))
      << bring_up.output();
  std::optional<json> classes;
  // The REST server may answer only after the metadata reports running, so this first request is
  // retried.
  ASSERT_TRUE(wait_for([&] {
    classes = get(rest, "/v1/items/Units/" + SERIAL + "/General/Classes?maxDepth=0");
    return classes.has_value();
  }));
  EXPECT_EQ(classes->at("value").at("value"),
            json::array({"http://schemas.korvalune.com/unitclass/centrifuge/micro"}));
  // Once Classes has answered, the server is up, so the other items are read once without
  // retrying.
  const auto catalog = get(rest, "/v1/items/Devices/" + SERIAL + "/EventCatalog/EventCatalogId?maxDepth=0");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->at("value").at("value"), "Qualified Centrifuge");
  const auto functions = get(rest, "/v1/items/Units/" + SERIAL + "/General/InstalledFunctions?maxDepth=0");
  ASSERT_TRUE(functions.has_value());
  EXPECT_EQ(functions->at("value").at("value"),
            json::array({"../Functions/Centrifuge", "../Functions/Centrifuge/Functions/TimerFunction",
                         "../Functions/Lid"}));

  // The OPC XML-DA server of the same process answers as well.
  ChildProcess status({"curl", "-s", "--max-time", "5", "-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "-H",
                       "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/GetStatus\"", "--data",
                       "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                       "<soap:Body><GetStatus xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"/></soap:Body>"
                       "</soap:Envelope>",
                       "http://127.0.0.1:" + std::to_string(opc) + "/"});
  // The exit status is not checked; the answer text alone decides.
  status.wait(10s);
  EXPECT_NE(status.output().find("ServerState=\"running\""), std::string::npos) << status.output();
}

}  // namespace

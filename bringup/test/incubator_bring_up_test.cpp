// The local bring-up with the incubator service: the simulated H417 of the "sim-incubator"
// resource list shows up as an available device, the auto-starter starts it, and its model is
// served over JSON and OPC XML-DA.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

const std::string ROOT = "com/korvalune/gateway";
const std::string SERIAL = "3164SIM00001";

// Text that is not JSON yields a discarded value instead of an exception, so the checks below fail
// rather than throw.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// Runs curl without -f and ignores the exit status: the output is returned even for an HTTP error
// or a timeout.
std::string curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess process(argv);
  process.wait(10s);
  return process.output();
}

TEST(IncubatorBringUp, SimulatedIncubatorIsAvailableAndServedOverJsonAndOpc) {
  // Skipped, not failed, when the incubator service is not built.
  if (!std::filesystem::exists(BringUp::build_dir() + "/kxdevincubator/kxdevincubator")) {
    GTEST_SKIP() << "kxdevincubator not built";
  }
  BringUp bring_up;
  MqttProbe probe{bring_up.port(), {ROOT + "/#"}};
  // Checked once, with no wait, right after the bring-up is constructed.
  ASSERT_NE(bring_up.output().find("started kxsim-h417"), std::string::npos) << bring_up.output();

  ASSERT_TRUE(probe.wait_for_message(
      ROOT + "/devices/available",
      [](const auto& message) {
        const json available = parse(message.payload);
        // The payload must parse as an object that has the serial number as a key.
        return available.is_object() && available.contains(SERIAL);
      },
      40s))
      << bring_up.output();

  // The auto-starter starts it: its metadata reports the running state and the ports.
  json running;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& message : probe.messages()) {
          // Keeps topics under the proc prefix that end with /data; the size guard keeps substr
          // from getting a wrapped position.
          if (message.topic.rfind(ROOT + "/proc/", 0) != 0 || message.topic.size() < 5 ||
              message.topic.substr(message.topic.size() - 5) != "/data") {
            continue;
          }
          const json data = parse(message.payload);
          // The first running metadata for the serial number is kept whole for the checks below.
          if (data.is_object() && data.value("serial_number", "") == SERIAL && data.value("state", "") == "running") {
            running = data;
            return true;
          }
        }
        return false;
      },
      60s))
      << bring_up.output();
  EXPECT_EQ(running.at("class"), "incubator");
  EXPECT_EQ(running.at("type"), "3164");
  // at() and get<int>() throw when a port is missing, which fails the test.
  const int rest = running.at("rest_port").get<int>();
  const int opc = running.at("opc_port").get<int>();

  json serial;
  // Retried until the serial number item reads back, since the REST server may not answer at once.
  EXPECT_TRUE(wait_for([&] {
    serial = parse(curl({"http://127.0.0.1:" + std::to_string(rest) + "/v1/items/Devices/" + SERIAL +
                         "/General/SerialNumber?maxDepth=0"}));
    return serial.is_object() && serial.contains("value") && serial.at("value").value("value", "") == SERIAL;
  })) << serial.dump();
  // Read once, because the serial number read has already shown that the model is served.
  const json classes = parse(curl({"http://127.0.0.1:" + std::to_string(rest) + "/v1/items/Units/" + SERIAL +
                                   "/General/Classes?maxDepth=0"}));
  ASSERT_TRUE(classes.is_object()) << classes.dump();
  // Only the first listed class is compared.
  EXPECT_EQ(classes.at("value").at("value").at(0), "http://schemas.korvalune.com/unitclass/incubator");

  const std::string da = "xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";
  // An XML-DA Read of the temperature item, sent to the OPC port as a SOAP envelope.
  const std::string read =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Read " +
      da + "><ItemList><Items ItemName=\"Units/" + SERIAL + "/Functions/Temperature/PV\"/></ItemList></Read>" +
      "</soap:Body></soap:Envelope>";
  // --data-binary sends the envelope unchanged; the reply is read whatever the exit status.
  const std::string answer =
      curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "-H",
            "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"", "--data-binary", read,
            "http://127.0.0.1:" + std::to_string(opc) + "/"});
  EXPECT_NE(answer.find("ReadResponse"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Functions/Temperature/PV"), std::string::npos) << answer;
  // The value is matched as text anywhere in the reply.
  EXPECT_NE(answer.find("37.1"), std::string::npos) << answer;
}

}  // namespace

// The local bring-up with the simulated devices, on one bring-up: the simulated H417 of the
// "sim-incubator" list, the direct-USB centrifuge of the "sim-centrifuge" list, the Modbus
// freezer of the "sim-freezer" list and the shaker of the "sim-shaker" list show up as available
// devices, are started, and serve their models over JSON (and the centrifuge over OPC XML-DA);
// the simulated cycler that stays idle is started by the selection command the bring-up prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// Root of the MQTT topics; the probe subscribes to everything below it.
const std::string ROOT = "com/korvalune/gateway";
const std::string INCUBATOR_SERIAL = "3164SIM00001";
const std::string CENTRIFUGE_SERIAL = "CF0000000001";
const std::string FREEZER_SERIAL = "FRZ000000001";
const std::string SHAKER_SERIAL = "ZQ12SIM00001";

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// Runs curl with the given arguments appended and returns its output whatever the exit status.
// Without -f an HTTP error body comes back, and a timeout gives whatever was printed, often
// nothing, which parse turns into a discarded value.
std::string curl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "5"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess process(argv);
  process.wait(10s);
  return process.output();
}

// Unlike curl() above, -f together with the exit-status check turns an HTTP error or an
// unreachable server into nullopt, which the wait_for loops retry on.
std::optional<json> get(int port, const std::string& target) {
  ChildProcess curl({"curl", "-s", "-f", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + target});
  if (curl.wait(10s) != 0) {
    return std::nullopt;
  }
  return parse(curl.output());
}

// The item of a listed subtree whose absolute path ends with the suffix, or nullptr.
const json* find_item(const json& item, const std::string& suffix) {
  // Non-objects, including the discarded value of an unparsable listing, match nothing.
  if (!item.is_object()) {
    return nullptr;
  }
  const std::string path = item.value("absolutePath", "");
  // Suffix test; the size guard keeps the compare position from wrapping below zero. For example,
  // a path ending in /Units/S/Functions/Temperature/PV ends with /Functions/Temperature/PV and
  // matches.
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return &item;
  }
  // Checked first because at() throws on a missing key. Children are searched depth first, and the
  // first match in that order wins.
  if (item.contains("children")) {
    for (const json& child : item.at("children")) {
      if (const json* found = find_item(child, suffix)) {
        return found;
      }
    }
  }
  return nullptr;
}

void check_incubator(BringUp& bring_up, MqttProbe& probe) {
  // Checked once, without waiting, so the start line must already be in the output when this runs.
  ASSERT_NE(bring_up.output().find("started kxsim-h417"), std::string::npos) << bring_up.output();

  ASSERT_TRUE(probe.wait_for_message(
      ROOT + "/devices/available",
      [](const auto& message) {
        // Stricter than wait_running: the payload must parse as an object that has the serial
        // number as a key.
        const json available = parse(message.payload);
        return available.is_object() && available.contains(INCUBATOR_SERIAL);
      },
      40s))
      << bring_up.output();

  // The auto-starter starts it: its metadata reports the running state and the ports.
  json running;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& message : probe.messages()) {
          // Keeps topics that start with the proc prefix and end with /data; the size guard keeps
          // substr from getting a wrapped position.
          if (message.topic.rfind(ROOT + "/proc/", 0) != 0 || message.topic.size() < 5 ||
              message.topic.substr(message.topic.size() - 5) != "/data") {
            continue;
          }
          const json data = parse(message.payload);
          if (data.is_object() && data.value("serial_number", "") == INCUBATOR_SERIAL && data.value("state", "") == "running") {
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
  // at() and get<int>() throw if a port is missing or is not a number, which fails the test.
  const int rest = running.at("rest_port").get<int>();
  const int opc = running.at("opc_port").get<int>();

  // The JSON address the bring-up names shows values, the temperature among them; the item path
  // of the README reads it alone.
  const std::string named = "device " + INCUBATOR_SERIAL + " (incubator) running: JSON ";
  std::string address;
  // The bring-up may print this line only after the process runs, so its output is read again on
  // each poll.
  ASSERT_TRUE(wait_for([&] {
    std::istringstream lines(bring_up.output());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(named, 0) == 0) {
        // Takes the text after the prefix up to the next space. With no space, find's npos minus
        // the offset exceeds what is left, and substr stops at the end of the line.
        address = line.substr(named.size(), line.find(' ', named.size()) - named.size());
        return true;
      }
    }
    return false;
  })) << bring_up.output();
  // rfind at position 0 is a prefix test: the named address must be the item listing on the
  // reported REST port.
  EXPECT_EQ(address.rfind("http://127.0.0.1:" + std::to_string(rest) + "/v1/items", 0), 0U) << address;
  // Read until the first pass has given the temperature its value.
  json listed;
  // Points into listed, which each retry replaces, so it is only read after the loop, once listed
  // no longer changes.
  const json* temperature = nullptr;
  // EXPECT, not ASSERT, so a timeout still reaches the null check below, which stops the test
  // before any dereference.
  EXPECT_TRUE(wait_for([&] {
    listed = parse(curl({address}));
    temperature = find_item(listed, "/Functions/Temperature/PV");
    // A found item counts only once its value object holds a number; before that, the item may be
    // listed without one.
    return temperature != nullptr && temperature->contains("value") && temperature->at("value").is_object() &&
           temperature->at("value").contains("value") && temperature->at("value").at("value").is_number();
  }, 20s)) << address << "\n" << listed.dump().substr(0, 2000);
  ASSERT_NE(temperature, nullptr) << address;
  EXPECT_DOUBLE_EQ(temperature->at("value").at("value").get<double>(), 37.1) << temperature->dump();
  // The same value, read through the single-item path without maxDepth.
  const auto item = get(rest, "/v1/items/Units/" + INCUBATOR_SERIAL + "/Functions/Temperature/PV");
  ASSERT_TRUE(item.has_value());
  EXPECT_DOUBLE_EQ(item->at("value").at("value").get<double>(), 37.1) << item->dump();

  json serial;
  // Retried until the item answers with the serial number, since the first reads may fail or not
  // yet carry it.
  EXPECT_TRUE(wait_for([&] {
    serial = parse(curl({"http://127.0.0.1:" + std::to_string(rest) + "/v1/items/Devices/" + INCUBATOR_SERIAL +
                         "/General/SerialNumber?maxDepth=0"}));
    return serial.is_object() && serial.contains("value") && serial.at("value").value("value", "") == INCUBATOR_SERIAL;
  })) << serial.dump() << bring_up.output();
  // Read once, after the serial number has shown that the model is served.
  const json classes = parse(curl({"http://127.0.0.1:" + std::to_string(rest) + "/v1/items/Units/" + INCUBATOR_SERIAL +
                                   "/General/Classes?maxDepth=0"}));
  ASSERT_TRUE(classes.is_object()) << classes.dump();
  // Only the first class in the list is compared.
  EXPECT_EQ(classes.at("value").at("value").at(0), "http://schemas.korvalune.com/unitclass/incubator");

  const std::string da = "xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";
  // An XML-DA Read request for the same temperature item, as a SOAP envelope.
  const std::string read =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Read " +
      da + "><ItemList><Items ItemName=\"Units/" + INCUBATOR_SERIAL + "/Functions/Temperature/PV\"/></ItemList></Read>" +
      "</soap:Body></soap:Envelope>";
  // The answer is checked by substring only, so 37.1 must appear literally in the reply text.
  const std::string answer =
      curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "-H",
            "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"", "--data-binary", read,
            "http://127.0.0.1:" + std::to_string(opc) + "/"});
  EXPECT_NE(answer.find("ReadResponse"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Functions/Temperature/PV"), std::string::npos) << answer;
  EXPECT_NE(answer.find("37.1"), std::string::npos) << answer;
}

// Ports taken from a running process's metadata; each is 0 when the metadata lacks it.
struct ServedPorts {
  int rest = 0;
  int opc = 0;
};

// Waits until the device is available and its process runs; the ports it serves on.
std::optional<ServedPorts> wait_running(BringUp& bring_up, MqttProbe& probe, const std::string& serial,
                                        const std::string& device_class, const std::string& link) {
  // EXPECT, not ASSERT, because gtest's fatal assertions only work in functions that return void.
  // A failed wait here still lets the running wait go on.
  EXPECT_TRUE(probe.wait_for_message(
      ROOT + "/devices/available",
      [&](const auto& message) { return message.payload.find(serial) != std::string::npos; }, 60s))
      << bring_up.output();

  // The device's process: the one whose metadata names its serial number, once running.
  ServedPorts ports;
  // Matched by serial number; class and resource are then checked against the caller's values,
  // with link being a path inside the sandbox.
  const bool running = wait_for(
      [&] {
        for (const auto& message : probe.messages()) {
          if (!kx::gateway::process_id_of_topic(message.topic, "/data")) {
            continue;
          }
          const json data = parse(message.payload);
          if (data.is_object() && data.value("serial_number", "") == serial && data.value("state", "") == "running") {
            EXPECT_EQ(data.value("class", ""), device_class);
            EXPECT_EQ(data.at("resource"), json::array({bring_up.sandbox() + link}));
            ports.rest = data.value("rest_port", 0);
            ports.opc = data.value("opc_port", 0);
            return true;
          }
        }
        return false;
      },
      60s);
  EXPECT_TRUE(running) << bring_up.output();
  // nullopt tells the caller to stop, since this function cannot assert fatally itself.
  return running ? std::optional<ServedPorts>(ports) : std::nullopt;
}

void check_centrifuge(BringUp& bring_up, MqttProbe& probe) {
  // The same checks as the single-centrifuge test, with the ports found through wait_running.
  const std::optional<ServedPorts> ports = wait_running(bring_up, probe, CENTRIFUGE_SERIAL, "centrifuge", "/dev/ttyACM0");
  ASSERT_TRUE(ports.has_value());
  const int rest = ports->rest;
  const int opc = ports->opc;
  std::optional<json> classes;
  // Retried, since the REST server may not answer at once after the metadata reports running.
  ASSERT_TRUE(wait_for([&] {
    classes = get(rest, "/v1/items/Units/" + CENTRIFUGE_SERIAL + "/General/Classes?maxDepth=0");
    return classes.has_value();
  }));
  EXPECT_EQ(classes->at("value").at("value"),
            json::array({"http://schemas.korvalune.com/unitclass/centrifuge/micro"}));
  const auto catalog = get(rest, "/v1/items/Devices/" + CENTRIFUGE_SERIAL + "/EventCatalog/EventCatalogId?maxDepth=0");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->at("value").at("value"), "Qualified Centrifuge");
  const auto functions = get(rest, "/v1/items/Units/" + CENTRIFUGE_SERIAL + "/General/InstalledFunctions?maxDepth=0");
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
  // Only the output is judged; the exit status is ignored.
  status.wait(10s);
  EXPECT_NE(status.output().find("ServerState=\"running\""), std::string::npos) << status.output();
}

void check_freezer(BringUp& bring_up, MqttProbe& probe) {
  const std::optional<ServedPorts> ports = wait_running(bring_up, probe, FREEZER_SERIAL, "freezer", "/dev/ttyFRZ0");
  ASSERT_TRUE(ports.has_value());
  std::optional<json> classes;
  // Retried until the REST server answers; the event catalog is then read once.
  ASSERT_TRUE(wait_for([&] {
    classes = get(ports->rest, "/v1/items/Units/" + FREEZER_SERIAL + "/General/Classes?maxDepth=0");
    return classes.has_value();
  }));
  EXPECT_EQ(classes->at("value").at("value"), json::array({"http://schemas.korvalune.com/unitclass/freezer"}));
  const auto catalog = get(ports->rest, "/v1/items/Devices/" + FREEZER_SERIAL + "/EventCatalog/EventCatalogId?maxDepth=0");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->at("value").at("value"), "M127");
}

void check_shaker(BringUp& bring_up, MqttProbe& probe) {
  const std::optional<ServedPorts> ports = wait_running(bring_up, probe, SHAKER_SERIAL, "shaker", "/dev/ttySHK0");
  ASSERT_TRUE(ports.has_value());
  std::optional<json> catalog;
  // Here the event catalog read is the retried one; the software revision is then read once.
  ASSERT_TRUE(wait_for([&] {
    catalog = get(ports->rest, "/v1/items/Devices/" + SHAKER_SERIAL + "/EventCatalog/EventCatalogId?maxDepth=0");
    return catalog.has_value();
  }));
  EXPECT_EQ(catalog->at("value").at("value"), "Tavrino 4x");
  const auto revision =
      get(ports->rest, "/v1/items/Devices/" + SHAKER_SERIAL + "/Components/ControlPCB/General/SoftwareRevision?maxDepth=0");
  ASSERT_TRUE(revision.has_value());
  EXPECT_EQ(revision->at("value").at("value"), "C3.4");
}

// The appliance's own device service: ready, started by the device controller (never listed),
// its model served over JSON.
void check_gateway(BringUp& bring_up, MqttProbe& probe) {
  // Exactly one entry for the gateway service must be among the ready services.
  ASSERT_EQ(bring_up.ready().count("kxdevgateway"), 1U) << bring_up.output();
  const std::string serial = "QX3R7TZ5KW2M";
  int rest = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& message : probe.messages()) {
          if (!kx::gateway::process_id_of_topic(message.topic, "/data")) {
            continue;
          }
          const json data = parse(message.payload);
          // The process is found by its class, not its serial number, and the serial number is
          // checked afterwards; any running gateway process counts.
          if (data.is_object() && data.value("class", "") == "gateway" && data.value("state", "") == "running") {
            EXPECT_EQ(data.value("serial_number", ""), serial);
            rest = data.value("rest_port", 0);
            return true;
          }
        }
        return false;
      },
      40s))
      << bring_up.output();
  std::optional<json> catalog;
  ASSERT_TRUE(wait_for([&] {
    catalog = get(rest, "/v1/items/Devices/" + serial + "/EventCatalog/EventCatalogId?maxDepth=0");
    return catalog.has_value();
  }));
  EXPECT_EQ(catalog->at("value").at("value"), "Solvanta box");
  // Every message on the available topic received so far must leave out the gateway's serial
  // number. Messages that arrive after this point are not checked.
  for (const auto& message : probe.on(ROOT + "/devices/available")) {
    EXPECT_EQ(message.payload.find(serial), std::string::npos) << message.payload;
  }
}

// The simulated master cycler stays idle (cyclers are never selected by the auto-starter): the
// bring-up names it with a command that selects the idle devices, which, run, starts it.
void check_idle_selection(BringUp& bring_up, MqttProbe& probe) {
  const std::string cycler = "3664SIM00001";
  std::string idle;
  std::string command;
  ASSERT_TRUE(wait_for(
      [&] {
        std::istringstream lines(bring_up.output());
        for (std::string line; std::getline(lines, line);) {
          // Each matching line replaces the previous one, so the latest idle line is kept.
          if (line.rfind("idle (not selected): ", 0) == 0) {
            idle = line;
          }
          const auto at = line.find(" in place of the running devices: ");
          // A select line counts only if the cycler's serial number comes before the separator.
          // When the serial number is absent, find gives npos, which is never below at.
          if (line.rfind("select ", 0) == 0 && at != std::string::npos && line.find(cycler) < at) {
            // The command is the text after the separator's own colon and space, which find
            // locates when searching from at.
            command = line.substr(line.find(": ", at) + 2);
            return true;
          }
        }
        return false;
      },
      60s))
      << bring_up.output();
  EXPECT_NE(idle.find(cycler + " (cycler)"), std::string::npos) << idle;
  // The command must publish a retained message to the selected-devices topic on the bring-up's
  // broker port; the message itself is not compared.
  EXPECT_EQ(command.rfind("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(bring_up.port()) + " -r -t " + ROOT +
                              "/devices/selected -m ",
                          0),
            0u)
      << command;
  // Run through bash because the printed command is a shell line with its own quoting.
  ChildProcess select({"bash", "-c", command});
  ASSERT_EQ(select.wait(10s), 0) << select.output();
  int rest = 0;
  ASSERT_TRUE(wait_for(
      [&] {
        // Each payload is parsed before the topic test; payloads that are not JSON simply fail
        // is_object().
        for (const auto& message : probe.messages()) {
          const json data = parse(message.payload);
          if (kx::gateway::process_id_of_topic(message.topic, "/data") && data.is_object() &&
              data.value("serial_number", "") == cycler && data.value("state", "") == "running") {
            rest = data.value("rest_port", 0);
            return true;
          }
        }
        return false;
      },
      60s))
      << bring_up.output();
  // Any successful GET of the item root shows that the cycler's REST server is up.
  EXPECT_TRUE(wait_for([&] { return get(rest, "/v1/items?maxDepth=0").has_value(); }));
}

TEST(DevicesBringUpTest, SimulatedIncubatorAndCentrifugeAreAvailableAndServeTheirModels) {
  // The auto-starter runs four devices at a time (its four slots): the four checked here. Any
  // further simulated device would take a slot first by chance.
  BringUp bring_up{{{"KX_SIM_MIXER", "0"}, {"KX_SIM_SPECTROMETER", "0"}}};
  // Subscribed to everything under the root, so every check below searches the same probe's
  // messages.
  MqttProbe probe{bring_up.port(), {ROOT + "/#"}};
  // Each check runs only when its service binary is built; a missing one skips the check without
  // failing or skipping the test. SCOPED_TRACE labels that check's failures.
  if (std::filesystem::exists(BringUp::build_dir() + "/kxdevincubator/kxdevincubator")) {
    SCOPED_TRACE("incubator");
    check_incubator(bring_up, probe);
  }
  if (std::filesystem::exists(BringUp::build_dir() + "/kxdevcentrifuge/kxdevcentrifuge")) {
    SCOPED_TRACE("centrifuge");
    check_centrifuge(bring_up, probe);
  }
  if (std::filesystem::exists(BringUp::build_dir() + "/kxdevfreezer/kxdevfreezer")) {
    SCOPED_TRACE("freezer");
    check_freezer(bring_up, probe);
  }
  if (std::filesystem::exists(BringUp::build_dir() + "/kxdevshaker/kxdevshaker")) {
    SCOPED_TRACE("shaker");
    check_shaker(bring_up, probe);
  }
  if (std::filesystem::exists(BringUp::build_dir() + "/kxdevgateway/kxdevgateway")) {
    SCOPED_TRACE("gateway");
    check_gateway(bring_up, probe);
  }
  // Last: the selection it writes shuts the devices above down.
  if (std::filesystem::exists(BringUp::build_dir() + "/kxdevcycler/kxdevcycler") &&
      std::filesystem::exists(BringUp::build_dir() + "/libkxcycler/kxsim-cycler")) {
    SCOPED_TRACE("idle devices");
    check_idle_selection(bring_up, probe);
  }
}

}  // namespace

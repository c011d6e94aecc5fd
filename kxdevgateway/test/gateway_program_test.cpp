// kxdevgateway as a child of the test against a real broker and a second client that publishes
// the system information, the general settings and the device controller's lists; the model
// read over the JSON server and written over the OPC XML-DA server.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/device_program_rig.hpp"
#include "kx/testsupport/notify_socket.hpp"

namespace {

using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// The serial number the gateway takes from the system information; the cloud topics checked below
// are named after it, so it must match the serial_number member of GATEWAY_INFO.
const std::string GATEWAY_SERIAL = "QX3R7TZ5KW2M";
// An array of single-member objects, as published on the system information topic; member 1 holds
// the serial number, which the last test replaces.
const std::string GATEWAY_INFO =
    R"([{"device_model":"Solvanta box 2"},{"serial_number":"QX3R7TZ5KW2M"},{"software_version":"1.2.3.4"},)"
    R"({"mac_address_ethernet":"00:11:22:33:44:55"}])";

// Runs the gateway as a child process against the rig's broker; the constructor flag tells the rig
// whether the cloud registration is reported as registered.
class GatewayProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  explicit GatewayProgramTest(bool registered_cloud = true) : DeviceProgramRig(registered_cloud) {}

  // The rig must be set up first because the device-tree file is placed under the broker's root
  // directory, where the program reads its model string.
  void SetUp() override {
    DeviceProgramRig::SetUp();
    const std::filesystem::path tree = std::filesystem::path(broker->root()) / "proc/device-tree";
    std::filesystem::create_directories(tree);
    // Writes exactly the 24 bytes of the model text followed by a NUL terminator, like a
    // device-tree property.
    std::ofstream(tree / "model", std::ios::binary) << std::string("Korvalune Solvanta box 2", 24) << '\0';
  }
  // Ends the child program after each test, so a failed assertion does not leave it running.
  void TearDown() override { program.reset(); }

  void start_gateway() {
    // The notify socket's path goes into the child's environment, so the readiness message can be
    // received by the test.
    start({KX_DEVICE_PROGRAM}, "gateway_device", {{"NOTIFY_SOCKET", notify.path()}});
  }
  void publish(const std::string& topic, const Json& document) {
    // Always retained, so the program sees the document even if it subscribes later; a null
    // document is sent as an empty payload, which clears the retained topic and counts as an
    // emptied list.
    probe->publish(ROOT + topic, document.is_null() ? "" : document.dump(), true);
  }
  static Json entry(const std::string& device_class, const std::string& nickname, const std::string& serial) {
    return {{"class", device_class}, {"nickname", nickname}, {"serial_number", serial}, {"state", "running"}};
  }

  /// The device events of this appliance's own kinds that reached the cloud, as "type text".
  std::vector<std::string> device_events() const {
    std::vector<std::string> found;
    for (const auto& event : payloads("korvalune/events/" + GATEWAY_SERIAL + "/deviceEvent")) {
      // A payload that is no object yields an empty type, which the filter below drops.
      const std::string type = event.is_object() ? event.value("eventTypeId", "") : "";
      // Keeps only ids of six characters starting with "4770.", such as "4770.1"; "4770.10" or
      // another appliance's ids are skipped.
      if (type.size() == 6 && type.rfind("4770.", 0) == 0) {
        found.push_back(type + " " + event.value("message", "") + " " + event.value("severity", ""));
      }
    }
    return found;
  }
  // True once at least count events are present; extra events still pass.
  bool wait_for_events(std::size_t count) const {
    return wait_for([&] { return device_events().size() >= count; });
  }
  /// The last device information published: its general information with "connectedDevices".
  Json device_information() const {
    // Only the last published document counts; with none, or a non-object, an empty object is
    // returned so value() lookups give their defaults.
    const auto documents = payloads("korvalune/device/" + GATEWAY_SERIAL + "/deviceInformation");
    if (documents.empty() || !documents.back().is_object()) {
      return Json::object();
    }
    const Json data = documents.back().value("data", Json::object());
    Json information = data.value("generalInfo", Json::object());
    // Lifts connectedDevices next to the general information so a single object answers both kinds
    // of checks; a missing member becomes null.
    information["connectedDevices"] = data.value("connectedDevices", Json());
    return information;
  }
  bool wait_for_connected(const Json& devices) const {
    return wait_for([&] { return device_information().value("connectedDevices", Json()) == devices; });
  }
  std::size_t warnings(const std::string& text) const {
    std::size_t count = 0;
    // Counts exact message matches on this logger's live warning topic, so each warning can be
    // checked for being raised only once.
    for (const auto& payload : payloads(ROOT + "/log/live/warning/" + logger_id)) {
      count += payload.is_object() && payload.value("message", "") == text ? 1 : 0;
    }
    return count;
  }
  /// An OPC XML-DA Write of one string; the reply.
  std::string opc_write(std::uint16_t port, const std::string& item, const std::string& text) const {
    const std::string request =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
        "<soap:Body><Write xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" ReturnValuesOnReply=\"false\">"
        "<ItemList><Items ItemName=\"" +
        item + "\"><Value xsi:type=\"xsd:string\">" + text +
        "</Value></Items></ItemList></Write></soap:Body></soap:Envelope>";
    // The SOAPAction header and the XML namespace must match the OPC XML-DA Write operation for
    // the server to dispatch it.
    return kx::testsupport::curl({"-X", "POST", "-H", "Content-Type: text/xml; charset=utf-8", "-H",
                                  "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/Write\"",
                                  "--data-binary", request, "http://127.0.0.1:" + std::to_string(port) + "/"});
  }
  // Expects a clean exit code 0 within 15 seconds of the shutdown command.
  void shutdown() {
    command({{"command", "shutdown"}});
    EXPECT_EQ(program->wait(15s), 0);
  }

  kx::testsupport::NotifySocket notify;
};

TEST_F(GatewayProgramTest, IdentityModelDeviceEventsAndTheNameBothWays) {
  publish("/system/info", Json::parse(GATEWAY_INFO));
  publish("/settings/general", {{"device_name", "Lab GW"}});
  start_gateway();
  // The first datagram on the notify socket must be the readiness message.
  EXPECT_EQ(notify.receive().value_or(""), "READY=1");
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting gateway device service"));
  const Json idle = metadata();
  EXPECT_EQ(idle.at("class"), "gateway");
  EXPECT_EQ(idle.at("name"), "Solvanta box");
  EXPECT_EQ(idle.at("serial_number"), GATEWAY_SERIAL);
  EXPECT_EQ(idle.at("type"), "4770");
  EXPECT_EQ(idle.at("resource"), Json::array());

  // The OPC XML-DA port is picked free beforehand and handed to the running state; the returned
  // port serves the JSON reads.
  const std::uint16_t opc = kx::testsupport::free_port();
  const std::uint16_t rest = start_running(opc);
  ASSERT_TRUE(wait_for([&] { return device_information().value("deviceName", "") == "Lab GW"; }));
  const Json information = device_information();
  EXPECT_EQ(information.at("softwarePlatform"), "ltbox");
  EXPECT_EQ(information.at("hardwareRevision"), "1");
  EXPECT_EQ(information.at("deviceModel"), "Solvanta box 2");
  EXPECT_EQ(information.at("softwareRevision"), "1.2.3.4");
  EXPECT_EQ(information.at("connectedDevices"), Json::array());

  const std::string device = "Devices/" + GATEWAY_SERIAL;
  EXPECT_EQ(value(rest, device + "/Name"), "Lab GW");
  EXPECT_EQ(item(rest, device + "/Name").at("metadata").at("writable"), true);
  EXPECT_EQ(value(rest, device + "/EventCatalog/EventCatalogId"), "Solvanta box");
  EXPECT_EQ(value(rest, device + "/EventCatalog/EventCatalogVersion"), "0.0.1");
  EXPECT_EQ(value(rest, device + "/General/RegistrationNumber"), "");
  EXPECT_EQ(value(rest, device + "/General/SerialNumber"), GATEWAY_SERIAL);
  EXPECT_EQ(value(rest, device + "/General/TypeId"), "4770");
  EXPECT_EQ(value(rest, device + "/General/Manufacturer"), "Korvalune");
  // Expects 21 children below Contacts: DomainVersion and the numbers 1 to 20.
  const Json contacts = item(rest, device + "/Contacts/Contacts", 1);
  ASSERT_TRUE(contacts.is_object() && contacts.contains("children")) << contacts.dump();
  std::set<std::string> names;
  for (const auto& child : contacts.at("children")) {
    const std::string path = child.value("absolutePath", "");
    // Keeps the last path segment, e.g. ".../Contacts/Contacts/7" gives "7".
    names.insert(path.substr(path.rfind('/') + 1));
  }
  std::set<std::string> expected = {"DomainVersion"};
  for (int number = 1; number <= 20; ++number) {
    expected.insert(std::to_string(number));
  }
  EXPECT_EQ(names, expected);
  // No device lists have been published yet, so no 4770 event may exist.
  EXPECT_TRUE(device_events().empty());

  // Events in the order of their serial numbers; the connected list only with both lists.
  publish("/devices/available", {{"SHK000000001", entry("shaker", "Left", "SHK000000001")},
                                 {"INC000000001", entry("incubator", "", "INC000000001")}});
  // The incubator's event comes first although the shaker is listed first: events follow the
  // serial-number keys.
  ASSERT_TRUE(wait_for_events(2));
  EXPECT_EQ(device_events(),
            (std::vector<std::string>{
                "4770.1 Incubator device with serial number INC000000001 connected Informational",
                "4770.1 Shaker device Left with serial number SHK000000001 connected Informational"}));
  // Only a device in both the available and the selected list counts as connected; the selection
  // also raises a 4770.3 event.
  publish("/devices/selected", {{"INC000000001", entry("incubator", "", "INC000000001")}});
  EXPECT_TRUE(wait_for_connected({"INC000000001"}));
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(device_events().back(),
            "4770.3 Incubator device with serial number INC000000001 selected Informational");
  // Clearing the available list raises one disconnected event per device, in key order, and
  // empties the connected list although the selected list still names the incubator.
  publish("/devices/available", Json());
  ASSERT_TRUE(wait_for_events(5));
  const auto events = device_events();
  EXPECT_EQ(events[3], "4770.2 Incubator device with serial number INC000000001 disconnected Informational");
  EXPECT_EQ(events[4], "4770.2 Shaker device Left with serial number SHK000000001 disconnected Informational");
  EXPECT_TRUE(wait_for_connected(Json::array()));

  // A client's name goes to the settings; their confirmation makes it the nickname.
  probe->clear(ROOT + "/settings/general");
  const std::string reply = opc_write(opc, device + "/Name", "Lab X");
  EXPECT_NE(reply.find("WriteResponse"), std::string::npos) << reply;
  const Json sent = {{"device_name", "Lab X"}};
  EXPECT_TRUE(probe->wait_for_message(
      ROOT + "/settings/general", [&](const kx::testsupport::MqttProbe::Message& m) { return parse(m.payload) == sent; },
      2s));
  {
    // A probe subscribing only now must still receive the name, which shows the settings message
    // was retained.
    kx::testsupport::MqttProbe late(*broker, {ROOT + "/settings/general"});
    ASSERT_TRUE(late.wait_on(ROOT + "/settings/general", 1));
    EXPECT_EQ(parse(late.on(ROOT + "/settings/general").front().payload), sent);
  }
  // The nickname follows only once the settings carry the written name, not at the write itself.
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab X"; }));
  EXPECT_TRUE(wait_for([&] { return device_information().value("deviceName", "") == "Lab X"; }));
  // A new name in the settings reaches the model at the next pass.
  publish("/settings/general", {{"device_name", "Lab C"}});
  // The longer timeout leaves room for the next pass of the service.
  EXPECT_TRUE(wait_for([&] { return value(rest, device + "/Name") == "Lab C"; }, 3s));
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab C"; }));
  // The main device service never reports "device_updated".
  for (const auto& status : payloads(ROOT + "/system/status")) {
    EXPECT_NE(status.value("status", ""), "device_updated");
  }
  shutdown();
}

class UnregisteredGatewayProgramTest : public GatewayProgramTest {
 protected:
  UnregisteredGatewayProgramTest() : GatewayProgramTest(false) {}
};

TEST_F(UnregisteredGatewayProgramTest, MalformedListsAreToleratedAndWarnedOncePerDevice) {
  publish("/system/info", Json::parse(GATEWAY_INFO));
  start_gateway();
  ASSERT_TRUE(wait_for_state("idle"));
  // No general settings were published, so the program logs this error and keeps going.
  EXPECT_TRUE(wait_for_log("error", "can not receive general information"));
  start_running();
  // Published unregistered too.
  ASSERT_TRUE(wait_for([&] { return device_information().value("deviceName", "x") == ""; }));
  EXPECT_EQ(device_information().at("connectedDevices"), Json::array());

  // Registered from here on (the callbacks take the messages in this order), so the events reach
  // the cloud.
  probe->publish(ROOT + "/cloud/registration_state", R"({"registered":true})", true);
  // An array counts as a list without devices, so no event and no warning.
  publish("/devices/available", Json::array({1, 2}));
  // A selected entry that is no object: a selected event with empty texts and the first warning
  // for Y.
  publish("/devices/selected", {{"Y", 1}});
  // X (a number) and Y (no class) are malformed: X warns once, Y a second time for the available
  // list; Y is in both lists, so it is connected.
  publish("/devices/available", {{"X", 5}, {"Y", {{"nickname", "N"}, {"serial_number", "Y"}}}});
  EXPECT_TRUE(wait_for_connected({"Y"}));
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(device_events(),
            (std::vector<std::string>{"4770.3  device with serial number  selected Informational",
                                      "4770.1  device with serial number  connected Informational",
                                      "4770.1  device N with serial number Y connected Informational"}));
  // Each malformed key is warned once per list kind: X only in the available list, Y in both.
  EXPECT_TRUE(wait_for([&] { return warnings("malformed device entry 'X'") == 1; }));
  EXPECT_TRUE(wait_for([&] { return warnings("malformed device entry 'Y'") == 2; }));
  // Further passes over the same lists: no more warnings, the program keeps running.
  const std::size_t beats = probe->on(proc() + "/heartbeat").size();
  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= beats + 2; }));
  EXPECT_EQ(warnings("malformed device entry 'X'"), 1u);
  EXPECT_EQ(warnings("malformed device entry 'Y'"), 2u);
  // wait(0ms) without a value means the child is still running.
  EXPECT_FALSE(program->wait(0ms).has_value());
  shutdown();
}

// Without any system information the program still reports readiness, logs an error and publishes
// an error status.
TEST_F(GatewayProgramTest, WithoutSystemInformationErrorStatusReadinessAndNoTracking) {
  start_gateway();
  EXPECT_EQ(notify.receive().value_or(""), "READY=1");
  EXPECT_TRUE(wait_for_log("error", "can not receive system information"));
  EXPECT_TRUE(wait_for([&] {
    for (const auto& status : payloads(ROOT + "/system/status")) {
      if (status == Json{{"status", "error"}}) return true;
    }
    return false;
  }));
  ASSERT_TRUE(wait_for_state("idle"));
  // No serial number is known, so the metadata carries an empty one.
  EXPECT_EQ(metadata().at("serial_number"), "");
  start_running();
  publish("/devices/available", {{"INC000000001", entry("incubator", "", "INC000000001")}});
  publish("/devices/selected", {{"INC000000001", entry("incubator", "", "INC000000001")}});
  publish("/settings/general", {{"device_name", "Lab Z"}});
  // After three more heartbeats no message may carry a 4770 event id or go to a deviceInformation
  // topic, and the settings name must not become the nickname.
  const std::size_t beats = probe->on(proc() + "/heartbeat").size();
  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= beats + 3; }));
  for (const auto& message : probe->messages()) {
    EXPECT_EQ(message.payload.find("4770."), std::string::npos) << message.topic << " " << message.payload;
    EXPECT_EQ(message.topic.find("deviceInformation"), std::string::npos) << message.topic;
  }
  EXPECT_EQ(metadata().value("nickname", ""), "");
  shutdown();
}

TEST_F(GatewayProgramTest, ASerialNumberThatCannotNameTheDeviceCountsAsNoSystemInformation) {
  Json info = Json::parse(GATEWAY_INFO);
  // A serial number containing "/" and ".." is refused, and the run then behaves as if no system
  // information had arrived.
  info[1]["serial_number"] = "QX3R/../7";
  publish("/system/info", info);
  start_gateway();
  EXPECT_EQ(notify.receive().value_or(""), "READY=1");
  EXPECT_TRUE(wait_for_log("error", "refused serial number \"QX3R/../7\" in the system information"));
  EXPECT_TRUE(wait_for_log("error", "can not receive system information"));
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_EQ(metadata().at("serial_number"), "");
  // No device data directory is created from the refused serial number.
  EXPECT_FALSE(std::filesystem::exists(broker->root() + "/data/devices/QX3R"));
  shutdown();
}

}  // namespace

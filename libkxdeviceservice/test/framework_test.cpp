// The framework's classes in the test process, against a real broker.
#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_command.hpp"
#include "kx/gateway/device_events.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/mqtt_event_dao.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using Json = nlohmann::json;
using kx::gateway::DeviceEvents;
using kx::gateway::DeviceInformation;
using kx::gateway::MqttEventDAO;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
namespace im = kx::information_model;
using namespace std::chrono_literals;

// Fixture shared by the connected tests. SetUp registers a fresh broker through use_as_root, binds
// the process-wide Connection to that broker's settings file, and attaches a probe subscribed to
// korvalune/#. Tests then read back, through the probe, whatever the framework published.
class FrameworkTest : public ::testing::Test {
 protected:
  // The broker must be registered before Connection::get_instance reads its settings file. The
  // connection's publish and the probe's construction go to connect_beside together, not one after
  // the other.
  void SetUp() override {
    broker.use_as_root();
    // Later tests fetch the connection with get_instance("", "") and rely on getting this same
    // instance.
    auto& connection = kx::gateway::Connection::get_instance("framework_test", broker.settings_file());
    kx::testsupport::connect_beside(
        [&] { connection.publish(kx::testsupport::CONNECT_BESIDE_TOPIC, Json::object()); },
        [&] { probe = std::make_unique<MqttProbe>(broker, std::vector<std::string>{"korvalune/#"}); });
  }

  // Waits until the process connection is back after a broker restart: its automatic reconnect
  // is a further client beside the probe (see connect_beside).
  bool reconnected(const kx::gateway::Connection& connection) {
    // Returns true once a publish on probe/up is accepted within 30 s. wait_for keeps retrying the
    // predicate, so each refused publish during reconnection just leads to another try.
    return kx::testsupport::connect_beside(*probe, [&] {
      return wait_for([&] { return connection.publish("probe/up", Json::object()); }, 30s);
    });
  }

  // Parses every message the probe holds for the topic, in the order probe->on lists them. A
  // payload that is not JSON makes Json::parse throw.
  std::vector<Json> payloads(const std::string& topic) const {
    std::vector<Json> result;
    for (const auto& message : probe->on(topic)) {
      result.push_back(Json::parse(message.payload));
    }
    return result;
  }

  // Members are destroyed in reverse order of declaration, so the probe goes before the broker and
  // disconnects while the broker is still up.
  MosquittoBroker broker;
  std::unique_ptr<MqttProbe> probe;
};

// Serial S1 is the one the tests build their topics from, such as
// korvalune/device/S1/deviceInformation.
DeviceInformation sample_information() {
  DeviceInformation information("S1");
  information.set_device_type("fake");
  information.set_device_model("FK1");
  return information;
}

// Each setter returns true only when the stored value changes. Connected devices compare as an
// ordered list, so {"B","A"} after {"A","B"} counts as a change.
TEST(DeviceInformationTest, SettersCopiesAndAssignmentTrackChangesAndRegistration) {
  DeviceInformation information = sample_information();
  EXPECT_EQ(information.get_manufacturer(), "Korvalune");
  EXPECT_EQ(information.get_software_platform(), "ltbox-connected");
  EXPECT_TRUE(information.set_registered(true));
  EXPECT_FALSE(information.set_registered(true));
  EXPECT_FALSE(information.set_device_model("FK1"));
  EXPECT_TRUE(information.set_connected_devices({"A", "B"}));
  EXPECT_FALSE(information.set_connected_devices({"A", "B"}));
  EXPECT_TRUE(information.set_connected_devices({"B", "A"}));

  // The copy reports not registered although the source was registered, yet both give the same
  // JSON. So the registration flag is neither copied nor part of to_json.
  const DeviceInformation copy(information);
  EXPECT_FALSE(copy.is_registered());
  EXPECT_EQ(copy.get_connected_devices(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(copy.to_json(), information.to_json());

  // Assignment leaves the target's registration as it was (true here), marks the target changed,
  // and takes the serial, an empty connectedDevices array and an empty tenantId from the source.
  DeviceInformation target("T");
  target.set_registered(true);
  target = sample_information();
  EXPECT_TRUE(target.is_registered());
  EXPECT_TRUE(target.has_changed());
  EXPECT_EQ(target.get_serial_number(), "S1");
  EXPECT_EQ(target.to_json().at("data").at("connectedDevices"), Json::array());
  EXPECT_EQ(target.to_json().at("data").at("tenantId"), "");
}

// publish(false) sends only while has_changed is true and then clears it; publish(true) always
// sends. Trace: the first call sends message 1, the next false call sends nothing, the forced call
// sends message 2, and a renamed false call sends message 3.
TEST_F(FrameworkTest, DeviceInformationPublishesOnChangeOrForce) {
  DeviceInformation information = sample_information();
  const std::string topic = "korvalune/device/S1/deviceInformation";
  information.publish(false);
  ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == 1; }));
  EXPECT_FALSE(information.has_changed());
  information.publish(false);
  information.publish(true);
  ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == 2; }));
  EXPECT_TRUE(information.set_device_name("Lab 3"));
  information.publish(false);
  ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == 3; }));
  EXPECT_EQ(payloads(topic).back().at("data").at("generalInfo").at("deviceName"), "Lab 3");

  // With an empty serial even a forced publish sends nothing and the change stays pending. Waiting
  // for message 4 on the S1 topic, then finding exactly 4 messages in total, shows the nameless
  // one published nowhere.
  DeviceInformation nameless("");
  nameless.publish(true);
  EXPECT_TRUE(nameless.has_changed());
  information.set_device_name("end");
  information.publish(false);
  ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == 4; }));
  EXPECT_EQ(probe->messages().size(), 4u);
}

// A registered store publishes each added event on korvalune/events/S1/deviceEvent. The test
// checks that priorities map to severity names (Warn to Warning, Alarm to Alert), that ids are
// distinct and never "0", and that ids match the stored rows.
TEST_F(FrameworkTest, RegisteredEventStoreSendsEachEventWithItsOwnNumber) {
  auto information = std::make_shared<DeviceInformation>(sample_information());
  information->set_tenant_id("T1");
  information->set_registered(true);
  MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, information);
  const im::AbsolutePath source(im::Identity("S1"), im::pattern_type::SYSTEM, im::Path("Devices/S1"));
  const auto priorities = {im::symbol_list::PRIORITY::Info, im::symbol_list::PRIORITY::Notice,
                           im::symbol_list::PRIORITY::Warn, im::symbol_list::PRIORITY::Alarm,
                           im::symbol_list::PRIORITY::Error};
  for (const auto priority : priorities) {
    // The DISCONNECTED event below keeps the priority create_event gives it, and the test expects
    // Informational for it.
    im::event::Event event = DeviceEvents::create_event(information, DeviceEvents::EventType::CONNECTED, source);
    event.priority = priority;
    EXPECT_TRUE(store.add_event(event));
  }
  EXPECT_TRUE(store.add_event(DeviceEvents::create_event(information, DeviceEvents::EventType::DISCONNECTED, source)));
  const std::string topic = "korvalune/events/S1/deviceEvent";
  ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == 6; }));
  const auto documents = payloads(topic);
  std::vector<std::string> severities;
  std::vector<std::string> ids;
  for (const auto& document : documents) {
    severities.push_back(document.at("severity"));
    ids.push_back(document.at("eventId"));
    EXPECT_EQ(document.at("tenantId"), "T1");
    EXPECT_EQ(document.at("category"), "");
    EXPECT_EQ(document.at("group"), "");
    EXPECT_EQ(document.at("message"), document.at("technicalMessage"));
    // sentAt must be a UTC timestamp with exactly three fractional digits and a trailing Z.
    EXPECT_TRUE(std::regex_match(document.at("sentAt").get<std::string>(),
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z")));
  }
  EXPECT_EQ(severities, (std::vector<std::string>{"Informational", "Notice", "Warning", "Alert", "Error",
                                                  "Informational"}));
  EXPECT_EQ(documents.front().at("eventTypeId"), "connected.1");
  EXPECT_EQ(documents.front().at("message"), "Connected");
  EXPECT_EQ(documents.back().at("eventTypeId"), "disconnected.1");
  EXPECT_EQ(documents.back().at("message"), "CLIENT_INITIATED_DISCONNECT");
  // Sorting then erasing adjacent duplicates leaves one copy of each id, so equal sizes mean no id
  // repeats.
  std::vector<std::string> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "0"), 0);
  // The store holds the same events under the same numbers.
  const auto stored = store.get_events("SELECT * FROM Event ORDER BY id");
  ASSERT_EQ(stored.size(), 6u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(std::to_string(stored[i].id), ids[i]);
  }
}

// add_event returns false while the store's insertion queue is full, and add retries until it is
// accepted. Refused publications stay unsent and go out later in id order: after a burst, after a
// broker outage, and up to MAX_UNSENT while no broker is reachable.
TEST_F(FrameworkTest, EventDocumentsTheClientRefusesAreSentLaterInOrderWithTheirStoreNumbers) {
  auto information = std::make_shared<DeviceInformation>(sample_information());
  information->set_tenant_id("T1");
  information->set_registered(true);
  const im::AbsolutePath source(im::Identity("S1"), im::pattern_type::SYSTEM, im::Path("Devices/S1"));
  // ASSERT_LT inside a lambda returns only from the lambda, so when the deadline passes the
  // failure is recorded and the test carries on.
  const auto add = [&](MqttEventDAO& store) {
    // The store refuses while 100 events wait for insertion.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!store.add_event(DeviceEvents::create_event(information, DeviceEvents::EventType::CONNECTED, source))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  };
  const std::string topic = "korvalune/events/S1/deviceEvent";
  // The store's events, after the first documents the probe received before.
  const auto expect_sent_in_store_order = [&](const MqttEventDAO& store, std::size_t count, std::size_t first = 0) {
    ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == first + count; }, 30s)) << probe->on(topic).size();
    EXPECT_EQ(store.unsent_count(), 0u);
    const auto stored = store.get_events("SELECT * FROM Event ORDER BY id");
    ASSERT_EQ(stored.size(), count);
    const auto documents = payloads(topic);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(documents[first + i].at("eventId"), std::to_string(stored[i].id)) << i;
    }
  };
  {
    // A burst: the client takes about a hundred documents beyond those in flight and refuses more.
    MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, information, 20ms);
    // The braces end each store's life before the next block starts, so its rows and sending do
    // not mix with the next store's.
    for (int i = 0; i < 200; ++i) add(store);
    expect_sent_in_store_order(store, 200);
  }
  {
    // The refused ones go out as places in the connection's queue come free, not at the period.
    MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, information, std::chrono::hours(1));
    // With a one-hour period, the 300 can arrive within 30 s only if sending is driven by free
    // places in the queue.
    for (int i = 0; i < 300; ++i) add(store);
    expect_sent_in_store_order(store, 300, 200);
  }

  // Resent once the connection takes publications again: the new probe must be listening before
  // they go out.
  MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, information, std::chrono::hours(1));
  // This store lives through both broker stops below.
  auto& connection = kx::gateway::Connection::get_instance("", "");
  // The probe is released before the broker stops. The wait ends only when a publish is refused,
  // which proves the connection has noticed the loss.
  const auto stop_broker = [&] {
    probe.reset();
    broker.stop();
    ASSERT_TRUE(wait_for([&] { return !connection.publish("probe/down", Json::object()); }));
  };
  stop_broker();
  // While the broker is down, adds are still accepted and the documents stay unsent.
  for (int i = 0; i < 5; ++i) add(store);
  EXPECT_EQ(store.unsent_count(), 5u);
  broker.start();
  probe = std::make_unique<MqttProbe>(broker, std::vector<std::string>{"korvalune/#"});
  ASSERT_TRUE(reconnected(connection));
  // The five waiting documents go out along with this sixth one. The new probe saw none before, so
  // the check starts at document 0.
  add(store);
  expect_sent_in_store_order(store, 6);

  // Without a broker every document waits, up to the bound.
  stop_broker();
  // Two adds beyond the bound are still accepted, but the unsent count stays capped at MAX_UNSENT.
  for (std::size_t i = 0; i < MqttEventDAO::MAX_UNSENT + 2; ++i) add(store);
  EXPECT_EQ(store.unsent_count(), MqttEventDAO::MAX_UNSENT);
}

// A refused information publication leaves has_changed true. The next publish(false) after
// reconnection therefore still sends the name and then clears the flag.
TEST_F(FrameworkTest, DeviceInformationTheClientRefusesIsSentByTheNextPublication) {
  DeviceInformation information = sample_information();
  auto& connection = kx::gateway::Connection::get_instance("", "");
  probe.reset();
  broker.stop();
  ASSERT_TRUE(wait_for([&] { return !connection.publish("probe/down", Json::object()); }));
  EXPECT_TRUE(information.set_device_name("Lab 9"));
  information.publish(false);
  EXPECT_TRUE(information.has_changed());

  broker.start();
  probe = std::make_unique<MqttProbe>(broker, std::vector<std::string>{"korvalune/#"});
  ASSERT_TRUE(reconnected(connection));
  information.publish(false);
  const std::string topic = "korvalune/device/S1/deviceInformation";
  ASSERT_TRUE(wait_for([&] { return probe->on(topic).size() == 1; }));
  EXPECT_EQ(payloads(topic).front().at("data").at("generalInfo").at("deviceName"), "Lab 9");
  EXPECT_FALSE(information.has_changed());
}

// An unregistered store keeps the event but publishes nothing. A store with no information refuses
// the event and stores nothing. After registration only the new event is published: the probe
// holds one message, the disconnected one.
TEST_F(FrameworkTest, UnregisteredOrWithoutInformationNothingIsSent) {
  auto information = std::make_shared<DeviceInformation>(sample_information());
  MqttEventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt, information);
  const im::AbsolutePath source(im::Identity("S1"), im::pattern_type::SYSTEM, im::Path("Devices/S1"));
  EXPECT_TRUE(store.add_event(DeviceEvents::create_event(information, DeviceEvents::EventType::CONNECTED, source)));
  MqttEventDAO without(std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(without.add_event(DeviceEvents::create_event(information, DeviceEvents::EventType::CONNECTED, source)));
  EXPECT_EQ(store.count_events("SELECT COUNT(*) FROM Event"), 1u);
  EXPECT_EQ(without.count_events("SELECT COUNT(*) FROM Event"), 0u);
  information->set_registered(true);
  information->set_tenant_id("T1");
  EXPECT_TRUE(store.add_event(DeviceEvents::create_event(information, DeviceEvents::EventType::DISCONNECTED, source)));
  ASSERT_TRUE(wait_for([&] { return probe->messages().size() == 1; }));
  EXPECT_EQ(payloads("korvalune/events/S1/deviceEvent").front().at("eventTypeId"), "disconnected.1");
}

// A service whose model the test builds itself.
class ModelService : public kx::gateway::DeviceService {
 public:
  // Base arguments are a name, an empty list, three durations and false; the tests here depend on
  // none of them directly.
  ModelService()
      : DeviceService("model_device", {}, std::chrono::seconds(15), std::chrono::seconds(1), std::chrono::seconds(1),
                      false) {}
  DeviceInfo get_device_info() override { return {"fake", "FK1", "Fake", "S1", std::nullopt, std::nullopt}; }
  DeviceInformation get_device_information() override { return DeviceInformation("S1"); }
};

// For 0, 1 and 3 units the checks are these. Contacts get a member "20" only when units exist
// (count 20, else 0), and never "21". The ordering stays empty and the registration number is
// blank. The nickname names the device and one unit on its own, or several units as "Lab 3 Unit
// i".
TEST_F(FrameworkTest, ScaffoldingWritesContactsDetailsAndNicknames) {
  ModelService service;
  for (const int unit_count : {0, 1, 3}) {
    SCOPED_TRACE(unit_count);
    im::pattern::System system("unknown/S1", "", "S1", "");
    auto devices = system.get_devices().get_or_create();
    auto device = devices.put_device(im::Name("S1"), im::pattern::component::Device("S1", "FK1", "S1"), 1073741823);
    if (unit_count > 0) {
      auto units = system.get_units().get_or_create();
      for (int i = 1; i <= unit_count; ++i) {
        units.put_unit(im::Name("U" + std::to_string(i)), im::pattern::unit::Unit("U" + std::to_string(i), "a", "b"));
      }
    }
    service.create_empty_contacts(device, unit_count == 0 ? 0 : 20);
    service.create_empty_device_details(device);
    service.set_nickname_in_uvo(system, "Lab 3");

    auto contacts = device.get_contacts();
    ASSERT_TRUE(contacts.has_value());
    EXPECT_EQ((*contacts).has_contact(im::Name("20")), unit_count != 0);
    EXPECT_FALSE((*contacts).has_contact(im::Name("21")));
    EXPECT_TRUE((*contacts).get_ordering().get().empty());
    EXPECT_EQ(device.get_general_information().get_registration_number()->get(), "");
    EXPECT_EQ(device.get_name()->get(), "Lab 3");
    std::vector<std::string> names;
    auto units = system.get_units();
    if (units.has_value()) {
      for (auto unit : *units) {
        names.push_back(unit.get_name()->get());
      }
    }
    // Indexed by unit_count, so only entries 0, 1 and 3 are compared.
    const std::vector<std::vector<std::string>> expected = {
        {}, {"Lab 3"}, {}, {"Lab 3 Unit 1", "Lab 3 Unit 2", "Lab 3 Unit 3"}};
    EXPECT_EQ(names, expected[unit_count]);
  }
  // A system without devices or units gets neither created by the nickname call.
  im::pattern::System empty("unknown/S2", "", "S2", "");
  service.set_nickname_in_uvo(empty, "Lab 3");
  EXPECT_FALSE(empty.get_devices().has_value());
  EXPECT_FALSE(empty.get_units().has_value());
}

// Receives a "shutdown" before it enters IDLE.
class EarlyShutdownService : public ModelService {
 public:
  // Sends shutdown on the process command topic from inside pre_idle_task and blocks until the
  // service reports STOPPED. The override counters then show whether any idle pass or shutdown
  // call followed.
  explicit EarlyShutdownService(MqttProbe& sender) : probe(sender) {}
  void pre_idle_task() override {
    probe.publish(process_topic + "/cmd", R"({"command":"shutdown"})");
    // state is read under state_mutex, the lock that guards it inside the service.
    EXPECT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> lock(state_mutex);
      return state == STOPPED;
    }));
  }
  void periodic_idle_task() override { ++idle_passes; }
  void shutdown() override { ++shutdowns; }
  std::string topic() const { return process_topic; }
  int idle_passes = 0;
  int shutdowns = 0;

 private:
  MqttProbe& probe;
};

// After run returns the test expects no idle pass, exactly one shutdown call and a stopped
// service. Something must appear on the process topic itself, but nothing on its /data or
// /heartbeat subtopics.
TEST_F(FrameworkTest, AShutdownBeforeIdleEndsTheRunWithoutAnIdlePass) {
  MqttProbe watcher = kx::testsupport::connect_beside(
      *probe, [&] { return MqttProbe(broker, {"com/korvalune/gateway/proc/#"}); });
  EarlyShutdownService service(watcher);
  service.run();
  EXPECT_EQ(service.idle_passes, 0);
  EXPECT_EQ(service.shutdowns, 1);
  EXPECT_FALSE(service.is_running());
  ASSERT_TRUE(wait_for([&] { return !watcher.on(service.topic()).empty(); }));
  EXPECT_TRUE(watcher.on(service.topic() + "/data").empty());
  EXPECT_TRUE(watcher.on(service.topic() + "/heartbeat").empty());
}

// Makes its device information while a connected-device list arrives, as a list message on the
// dispatch thread may do.
class LateInformationService : public ModelService {
 public:
  // Calls set_connected_devices from inside init, before the device information it would update
  // exists.
  DeviceInformation get_device_information() override {
    set_connected_devices(arriving);
    return DeviceInformation("S1");
  }
  std::vector<std::string> connected() const { return device_information->get_connected_devices(); }
  std::vector<std::string> arriving;
};

// A list set before init ({"A"}) and one set during init ({"A","B"}) must both be held until the
// information exists; the later one wins. After init a new list applies directly.
TEST_F(FrameworkTest, AConnectedDeviceListGivenBeforeTheInformationExistsIsApplied) {
  LateInformationService service;
  service.set_connected_devices({"A"});
  service.arriving = {"A", "B"};
  service.init(service.get_device_info());
  EXPECT_EQ(service.connected(), (std::vector<std::string>{"A", "B"}));  // the last one
  service.set_connected_devices({"C"});
  EXPECT_EQ(service.connected(), std::vector<std::string>{"C"});
}

// opc_port accepts an integer or a finite number cut toward zero, if the result lies in 0 to
// 65535. So 65535.99 becomes 65535 and -0.5 becomes 0, while -1.5 cuts to -1 and is rejected.
// Strings, booleans, null, arrays and 1e300 throw.
TEST(DeviceCommandTest, PortsAreIntegersOrFiniteNumbersTruncatingIntoRange) {
  using kx::gateway::DeviceCommand;
  const auto start = [](const std::string& port) {
    return Json::parse(R"({"command":"start","parameter":{"rest_port":1,"opc_port":)" + port + "}}");
  };
  const std::pair<std::string, int> accepted[] = {
      {"9100", 9100}, {"9100.0", 9100}, {"9100.9", 9100}, {"0", 0}, {"65535", 65535}, {"65535.99", 65535}, {"-0.5", 0}};
  for (const auto& [text, port] : accepted) {
    const DeviceCommand command = kx::gateway::parse_device_command(start(text));
    EXPECT_EQ(command.verb, DeviceCommand::Verb::START) << text;
    EXPECT_EQ(command.opc_port, port) << text;
    EXPECT_EQ(command.rest_port, 1) << text;
  }
  for (const std::string text : {"65536", "70000", "-1", "-1.5", "1e300", "\"9100\"", "true", "null", "[9100]"}) {
    EXPECT_THROW(kx::gateway::parse_device_command(start(text)), std::exception) << text;
  }
  // These throw: a payload that is not an object, a missing or non-string command, start without
  // both ports, and set_nickname without a string nickname.
  for (const std::string payload :
       {R"("start")", R"([])", R"({})", R"({"command":5})", R"({"command":"start"})",
        R"({"command":"start","parameter":{"opc_port":1}})", R"({"command":"set_nickname"})",
        R"({"command":"set_nickname","parameter":{"nickname":null}})"}) {
    EXPECT_THROW(kx::gateway::parse_device_command(Json::parse(payload)), std::exception) << payload;
  }
  // An unknown command becomes OTHER, even with a parameter that is not an object.
  EXPECT_EQ(kx::gateway::parse_device_command(Json::parse(R"({"command":"restart","parameter":7})")).verb,
            DeviceCommand::Verb::OTHER);
  EXPECT_EQ(kx::gateway::parse_device_command(Json::parse(R"({"command":"shutdown"})")).verb,
            DeviceCommand::Verb::SHUTDOWN);
  EXPECT_EQ(kx::gateway::parse_device_command(
                Json::parse(R"({"command":"set_nickname","parameter":{"nickname":"Lab 3"}})"))
                .nickname,
            "Lab 3");
}

// The accepted serials include the empty one and "x..y". Rejected are "." and "..", anything with
// a slash, "+" or "#", and NUL, newline, DEL or ESC. The invalid_argument message quotes the
// serial through Json::dump, which escapes control characters.
TEST(SerialNumberTest, OnlySerialsThatNameNoPathOrTopicLevelPass) {
  for (const std::string serial : {"", "SER000000001", "A-b_c.1", "x..y"}) {
    EXPECT_NO_THROW(kx::gateway::DeviceService::check_serial_number(serial)) << serial;
  }
  for (const std::string& serial :
       std::vector<std::string>{".", "..", "/etc", "a/b", "a+b", "#", std::string("a\0b", 3), "a\nb", "a\x7f", "\x1b"}) {
    try {
      kx::gateway::DeviceService::check_serial_number(serial);
      ADD_FAILURE() << "accepted " << Json(serial).dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "invalid serial number " + Json(serial).dump());
    }
  }
}

}  // namespace

// The event texts, the comparison of successive device lists and the device-name rule, without a
// broker.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/kxdevgateway/connected_devices.hpp"
#include "kx/kxdevgateway/gateway_device_service.hpp"
#include "kx/testsupport/recording_events.hpp"

namespace {

using Json = nlohmann::json;
using kx::gateway::ConnectedDeviceEvent;
namespace im = kx::information_model;

TEST(GatewayEventTextTest, ClassNicknameAndKindMakeTheText) {
  struct Case {
    Json entry;
    ConnectedDeviceEvent kind;
    std::string text;
  };
  const Json incubator = {{"class", "incubator"}, {"nickname", ""}, {"serial_number", "A123"}};
  const std::vector<Case> cases = {
      {incubator, ConnectedDeviceEvent::selected, "Incubator device with serial number A123 selected"},
      {{{"class", "incubator"}, {"nickname", "Left"}, {"serial_number", "A123"}}, ConnectedDeviceEvent::selected,
       "Incubator device Left with serial number A123 selected"},
      {incubator, ConnectedDeviceEvent::connected, "Incubator device with serial number A123 connected"},
      {incubator, ConnectedDeviceEvent::disconnected, "Incubator device with serial number A123 disconnected"},
      {incubator, ConnectedDeviceEvent::deselected, "Incubator device with serial number A123 deselected"},
      // Only the first byte changes, and only a lower-case letter.
      {{{"class", "shaker xl"}, {"nickname", "My shaker"}, {"serial_number", "S1"}}, ConnectedDeviceEvent::connected,
       "Shaker xl device My shaker with serial number S1 connected"},
      {{{"class", "\xc3\xa9tuve"}, {"nickname", ""}, {"serial_number", "E1"}}, ConnectedDeviceEvent::connected,
       "\xc3\xa9tuve device with serial number E1 connected"},
      {{{"class", ""}, {"nickname", ""}, {"serial_number", "Z"}}, ConnectedDeviceEvent::connected,
       " device with serial number Z connected"},
      // Missing members, members of another type and entries that are no object: empty texts.
      {{{"nickname", "N"}, {"serial_number", "S2"}}, ConnectedDeviceEvent::connected,
       " device N with serial number S2 connected"},
      {{{"class", 7}, {"nickname", nullptr}, {"serial_number", "S3"}}, ConnectedDeviceEvent::connected,
       " device with serial number S3 connected"},
      {5, ConnectedDeviceEvent::disconnected, " device with serial number  disconnected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kx::gateway::device_event_text(c.entry, c.kind), c.text) << c.entry.dump();
  }
  EXPECT_TRUE(kx::gateway::is_complete_device_entry(incubator));
  EXPECT_FALSE(kx::gateway::is_complete_device_entry({{"class", 7}, {"nickname", ""}, {"serial_number", "S"}}));
}

TEST(GatewayEventTextTest, EventCarriesContextTypeIdPriorityAndTime) {
  const im::AbsolutePath context("solvanta:///QX1/v2/items/common.Device/");
  const im::TimePoint when = im::TimePoint(std::chrono::seconds(1700000000));
  const struct {
    ConnectedDeviceEvent kind;
    const char* type_id;
  } kinds[] = {{ConnectedDeviceEvent::connected, "4770.1"},
               {ConnectedDeviceEvent::disconnected, "4770.2"},
               {ConnectedDeviceEvent::selected, "4770.3"},
               {ConnectedDeviceEvent::deselected, "4770.4"}};
  for (const auto& k : kinds) {
    const im::event::Event event = kx::gateway::create_device_event(
        {{"class", "shaker"}, {"nickname", ""}, {"serial_number", "S1"}}, k.kind, context, "4770", when);
    EXPECT_EQ(event.type_id, k.type_id);
    EXPECT_EQ(event.priority, im::symbol_list::PRIORITY::Info);
    EXPECT_EQ(event.kind, im::symbol_list::KIND::single);
    EXPECT_EQ(event.timestamp, when);
    EXPECT_EQ(event.get_context().as_string(), context.as_string());
    EXPECT_EQ(event.subclass, im::event::SUBCLASS_UNSPECIFIC);
  }
}

// One tracker over a sequence of documents of one list: the events of each pass.
class DeviceListTrackerTest : public ::testing::Test {
 protected:
  std::vector<std::string> pass(const Json& latest, bool with_context = true) {
    events.events.clear();
    const std::optional<im::AbsolutePath> context =
        with_context ? std::optional<im::AbsolutePath>(im::AbsolutePath("solvanta:///QX1/v2/items/common.Device/"))
                     : std::nullopt;
    tracker.compare(previous, latest, events, ConnectedDeviceEvent::connected, ConnectedDeviceEvent::disconnected,
                    context);
    std::vector<std::string> texts;
    for (const auto& event : events.events) {
      texts.push_back(event.type_id + " " + event.message);
    }
    return texts;
  }

  static Json entry(const std::string& device_class, const std::string& serial) {
    return {{"class", device_class}, {"nickname", ""}, {"serial_number", serial}};
  }

  kx::testsupport::RecordingEvents events;
  std::vector<std::string> warnings;
  kx::gateway::DeviceListTracker tracker{"4770", [] { return im::TimePoint{}; },
                                         [this](const std::string& key) { warnings.push_back(key); }};
  Json previous;
};

TEST_F(DeviceListTrackerTest, DevicesThatComeAndGoRaiseOneEventEachInKeyOrder) {
  const Json two = {{"SHK1", entry("shaker", "SHK1")}, {"INC1", entry("incubator", "INC1")}};
  EXPECT_EQ(pass(two), (std::vector<std::string>{"4770.1 Incubator device with serial number INC1 connected",
                                                 "4770.1 Shaker device with serial number SHK1 connected"}));
  // Values of a listed device may change: nothing.
  Json changed = two;
  changed["INC1"]["nickname"] = "Top";
  changed["INC1"]["state"] = "running";
  EXPECT_TRUE(pass(changed).empty());
  // The entry of a device that went is the one of the previous list.
  EXPECT_EQ(pass({{"SHK1", entry("shaker", "SHK1")}, {"CEN1", entry("centrifuge", "CEN1")}}),
            (std::vector<std::string>{"4770.1 Centrifuge device with serial number CEN1 connected",
                                      "4770.2 Incubator device Top with serial number INC1 disconnected"}));
  // A cleared topic (null) empties the list.
  EXPECT_EQ(pass(Json()), (std::vector<std::string>{"4770.2 Centrifuge device with serial number CEN1 disconnected",
                                                    "4770.2 Shaker device with serial number SHK1 disconnected"}));
  EXPECT_TRUE(pass(Json()).empty());
  EXPECT_TRUE(warnings.empty());
}

TEST_F(DeviceListTrackerTest, WithoutContextNothingIsRaisedButTheListIsTaken) {
  EXPECT_TRUE(pass({{"INC1", entry("incubator", "INC1")}}, false).empty());
  EXPECT_EQ(previous, (Json{{"INC1", entry("incubator", "INC1")}}));
  EXPECT_TRUE(pass({{"INC1", entry("incubator", "INC1")}}).empty());
}

TEST_F(DeviceListTrackerTest, MalformedDocumentsAndEntriesNeitherThrowNorStopTheComparison) {
  // An array or a scalar counts as a list without devices.
  EXPECT_TRUE(pass(Json::array({1, 2})).empty());
  EXPECT_TRUE(pass(42).empty());
  EXPECT_TRUE(pass("text").empty());
  const Json odd = {{"X", 5}, {"Y", {{"nickname", "n"}, {"serial_number", "Y"}}}, {"Z", entry("mixer", "Z")}};
  EXPECT_EQ(pass(odd), (std::vector<std::string>{"4770.1  device with serial number  connected",
                                                 "4770.1  device n with serial number Y connected",
                                                 "4770.1 Mixer device with serial number Z connected"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(previous, odd);
  // Gone, back and gone again: one more warning per key for the other kind, none after.
  EXPECT_EQ(pass(Json::object()).size(), 3u);
  EXPECT_EQ(pass(odd).size(), 3u);
  EXPECT_EQ(pass(Json::array()).size(), 3u);
  EXPECT_EQ(warnings, (std::vector<std::string>{"X", "Y", "X", "Y"}));
}

TEST(GatewayConnectedDevicesTest, AvailableAndSelectedInKeyOrder) {
  const Json available = {{"B", Json::object()}, {"A", Json::object()}, {"C", Json::object()}};
  const struct {
    Json available;
    Json selected;
    std::vector<std::string> connected;
  } cases[] = {
      {available, {{"C", 1}, {"A", 1}, {"D", 1}}, {"A", "C"}},
      {available, Json(), {}},
      {available, Json::array({"A"}), {}},
      {Json(), {{"A", 1}}, {}},
      {Json::array({"A", "B"}), {{"0", 1}, {"A", 1}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kx::gateway::connected_devices(c.available, c.selected), c.connected)
        << c.available.dump() << " " << c.selected.dump();
  }
}

TEST(GatewayNameRuleTest, SettingsNameAppliedNameAndModelNameDecideOnePass) {
  const struct {
    const char* settings;
    const char* applied;
    const char* model;
    bool write_model;
    bool apply;
    bool publish;
  } cases[] = {
      // A settings name received before the start, on the first pass.
      {"Lab A", "", "", true, true, false},
      // The settings changed while the model holds the old name.
      {"Lab C", "Lab A", "Lab A", true, true, false},
      // The settings confirm what a client wrote into the model: applied without a write.
      {"Lab B", "Lab A", "Lab B", false, true, false},
      // A client wrote a name: sent to the settings on every pass until they carry it.
      {"Lab A", "Lab A", "Lab B", false, false, true},
      {"", "", "Lab X", false, false, true},
      // The settings name cleared.
      {"", "Lab A", "Lab A", true, true, false},
      // In step, also both empty; names compare byte for byte.
      {"Lab A", "Lab A", "Lab A", false, false, false},
      {"", "", "", false, false, false},
      {"lab a", "lab a", "Lab a", false, false, true},
  };
  for (const auto& c : cases) {
    const kx::gateway::NameSyncStep step = kx::gateway::name_sync_step(c.settings, c.applied, c.model);
    EXPECT_EQ(step.write_model, c.write_model) << c.settings << "|" << c.applied << "|" << c.model;
    EXPECT_EQ(step.apply, c.apply) << c.settings << "|" << c.applied << "|" << c.model;
    EXPECT_EQ(step.publish, c.publish) << c.settings << "|" << c.applied << "|" << c.model;
  }
}

}  // namespace

/*
 * Tests the auto-starter at two levels: the free functions and SelectionTracker are called
 * directly, and the built program runs as a child process against a Mosquitto broker while an MQTT
 * probe publishes device lists and records every message on the selected topic. entry builds a
 * device as the available list carries it, and selected turns it into the form a selection holds.
 */
#include "kx/kxautostarter/auto_starter.hpp"

#include <gtest/gtest.h>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;
using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;

const std::string ROOT = "com/korvalune/gateway";
const std::string AVAILABLE = ROOT + "/devices/available";
const std::string SELECTED = ROOT + "/devices/selected";

json entry(const std::string& serial, const std::string& cls, const std::string& state) {
  return {{"resource", {"/dev/tty" + serial}}, {"class", cls},       {"type", "t"},
          {"name", "n"},                     {"serial_number", serial}, {"nickname", ""},
          {"manufacturer", "Korvalune"},      {"state", state}};
}

// The shape plan_selection gives a chosen candidate: state dropped and slot added.
json selected(json available_entry, int slot) {
  available_entry.erase("state");
  available_entry["slot"] = slot;
  return available_entry;
}

TEST(AutoStarterFunctionsTest, FiltersAndSlots) {
  const json list = {{"A", entry("A", "shaker", "idle")},
                     {"B", entry("B", "cycler", "idle")},
                     {"C", entry("C", "spectrometer", "running")},
                     {"D", entry("D", "mixer", "running")}};
  // B and C leave the local filter because of their class, whatever their state; C and D leave the
  // idle filter.
  EXPECT_EQ(filter_local_devices(list), (json{{"A", list["A"]}, {"D", list["D"]}}));
  EXPECT_EQ(filter_idle_devices(list), (json{{"A", list["A"]}, {"B", list["B"]}}));
  EXPECT_EQ(filter_local_devices(nullptr), json::object());
  EXPECT_THROW(filter_local_devices(json{{"X", {{"class", 1}}}}), std::exception);
  EXPECT_THROW(filter_idle_devices(json{{"X", json::object()}}), std::exception);
  EXPECT_EQ(AutoStarter::make_selection_entries(json{{"A", list["A"]}})["A"].count("state"), 0u);

  EXPECT_EQ(find_free_slot(json::object()), 0);
  EXPECT_EQ(find_free_slot(json::parse(R"({"a":{"slot":0},"b":{"slot":2}})")), 1);
  // 7 and 0.5 equal no slot index, so only 0 and 1 are held and 2 is returned.
  EXPECT_EQ(find_free_slot(json::parse(R"({"a":{"slot":1},"b":{"slot":7},"c":{"slot":0.5},"d":{"slot":0}})")), 2);
  EXPECT_EQ(find_free_slot(json::parse(R"({"a":{"slot":0},"b":{"slot":1},"c":{"slot":2},"d":{"slot":3}})")), -1);
  EXPECT_THROW(find_free_slot(json::parse(R"({"a":{"slot":"0"}})")), std::exception);
  EXPECT_THROW(find_free_slot(json::parse(R"({"a":{}})")), std::exception);
}

// The auto-starter's own publications come back from the broker, possibly after it published
// again: none of them is taken for a user's choice, in whatever order the lists come between.
TEST(SelectionTrackerTest, OwnPublicationsComingBackLateAreNoUsersChoice) {
  const json a1 = entry("A1", "shaker", "idle");
  const json b2 = entry("B2", "mixer", "idle");
  const json c3 = entry("C3", "freezer", "idle");
  SelectionTracker tracker;
  // Mirrors on_available_devices without a broker: plan, then queue the result as on its way.
  const auto next = [&](const json& list) {
    const std::optional<json> work = tracker.plan(list);
    if (work) tracker.published(*work);
    return work;
  };
  const std::optional<json> s1 = next(json{{"A1", a1}});
  const std::optional<json> s2 = next(json{{"A1", a1}, {"B2", b2}});
  ASSERT_TRUE(s1 && s2);
  // The s2 planned later is still queued, so current stays s2 and nothing counts as changed by a
  // user.
  tracker.received(*s1);  // back after the second went out
  const std::optional<json> s3 = next(json{{"A1", a1}, {"B2", b2}, {"C3", c3}});
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, (json{{"A1", selected(a1, 0)}, {"B2", selected(b2, 1)}, {"C3", selected(c3, 2)}}));
  // With both echoes back the queue is empty and current becomes s3.
  tracker.received(*s2);
  tracker.received(*s3);
  EXPECT_EQ(tracker.selection(), *s3);
  // B2 leaves and comes back: it is selected again, as nobody took it out.
  EXPECT_TRUE(next(json{{"A1", a1}, {"C3", c3}}));
  const std::optional<json> back = next(json{{"A1", a1}, {"B2", b2}, {"C3", c3}});
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->contains("B2"));

  // A user's change is still one, also while own publications are on their way.
  const std::optional<json> s5 = next(json{{"A1", a1}, {"C3", c3}});
  ASSERT_TRUE(s5);
  // This matches none of the queued publications, so A1's absence marks it externally removed and
  // the next pass adds nothing.
  tracker.received(json{{"C3", selected(c3, 2)}});  // A1 taken out by a user
  EXPECT_FALSE(next(json{{"A1", a1}, {"C3", c3}}).has_value());
  EXPECT_FALSE(tracker.selection().contains("A1"));
}

// The probe subscribes when the fixture is built, before any test publishes, so it also records
// retained and test-published selections.
class AutoStarterProgramTest : public ::testing::Test {
 protected:
  void start() {
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_AUTOSTARTER_PROGRAM},
        ChildProcess::Environment{{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
    // The program's output is shown only when the readiness message is wrong.
    ASSERT_EQ(notify.receive(), "READY=1") << program->output();
  }
  void publish(const std::string& topic, const json& payload) { probe.publish(topic, payload.dump(), true); }
  // The test's own publications on the selected topic come in arrival order alongside the
  // program's, and the index checks below count them.
  std::vector<json> selections() const {
    std::vector<json> result;
    for (const auto& message : probe.on(SELECTED)) {
      result.push_back(json::parse(message.payload));
    }
    return result;
  }
  bool wait_for_selections(std::size_t count) const {
    return wait_for([&] { return selections().size() >= count; });
  }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::NotifySocket notify{broker.root() + "/notify"};
  MqttProbe probe{broker, {SELECTED, ROOT + "/log/live/#"}};
  std::unique_ptr<ChildProcess> program;
};

TEST_F(AutoStarterProgramTest, SelectsIdleLocalDevicesAndRespectsTheUsersChoices) {
  start();
  // No selection is retained yet, so the constructor's load times out and warns.
  EXPECT_TRUE(probe.wait_for_text(ROOT + "/log/live/warning/auto_starter", "could not load selected devices"));
  const json a1 = entry("A1", "shaker", "idle");
  const json b2 = entry("B2", "cycler", "idle");
  const json c3 = entry("C3", "mixer", "idle");
  const json d4 = entry("D4", "freezer", "running");
  const json list = {{"A1", a1}, {"B2", b2}, {"C3", c3}, {"D4", d4}};
  publish(AVAILABLE, list);
  ASSERT_TRUE(wait_for_selections(1));
  EXPECT_EQ(selections()[0], (json{{"A1", selected(a1, 0)}, {"C3", selected(c3, 1)}}));

  // A user removes A1: it stays out although it is idle.
  publish(SELECTED, json{{"C3", selected(c3, 1)}});
  publish(AVAILABLE, list);
  // C3 vanishes: it leaves the selection.
  publish(AVAILABLE, json{{"A1", a1}, {"B2", b2}, {"D4", d4}});
  ASSERT_TRUE(wait_for_selections(3));
  // A device that a user selected stays although it is not available; F6 fills the next slot.
  const json e5 = selected(entry("E5", "shaker", "idle"), 0);
  // E5 was not planned, so it counts as externally added and survives a list without it; F6 gets
  // slot 1 because E5 holds 0.
  publish(SELECTED, json{{"E5", e5}});
  const json f6 = entry("F6", "shaker", "idle");
  publish(AVAILABLE, json{{"A1", a1}, {"F6", f6}});
  ASSERT_TRUE(wait_for_selections(5));
  // Entries 1 and 3 are the test's publications; 0, 2 and 4 are the program's.
  EXPECT_EQ(selections(), (std::vector<json>{{{"A1", selected(a1, 0)}, {"C3", selected(c3, 1)}},
                                             {{"C3", selected(c3, 1)}},
                                             json::object(),
                                             {{"E5", e5}},
                                             {{"E5", e5}, {"F6", selected(f6, 1)}}}));
  // A cycler that vanishes is not touched, and an unchanged pass publishes nothing.
  publish(SELECTED, json{{"E5", e5}, {"F6", selected(f6, 1)}, {"B2", selected(b2, 2)}});
  publish(AVAILABLE, json{{"A1", a1}, {"F6", f6}});
  publish(AVAILABLE, json{{"G7", entry("G7", "shaker", "idle")}, {"F6", f6}});
  ASSERT_TRUE(wait_for_selections(7));
  EXPECT_EQ(selections()[6], (json{{"E5", e5},
                                   {"F6", selected(f6, 1)},
                                   {"B2", selected(b2, 2)},
                                   {"G7", selected(entry("G7", "shaker", "idle"), 3)}}));
}

TEST_F(AutoStarterProgramTest, FillsTheLowestFreeSlotsOnly) {
  json list = json::object();
  for (const char* serial : {"S5", "S1", "S4", "S2", "S3"}) {
    list[serial] = entry(serial, "shaker", "idle");
  }
  // Networked devices of another writer hold slots 0 and 2; they are not available, yet stay.
  publish(SELECTED, json{{"U1", selected(entry("U1", "spectrometer", "idle"), 0)},
                         {"U2", selected(entry("U2", "cycler", "idle"), 2)}});
  start();
  publish(AVAILABLE, list);
  // Index 0 is this retained selection; keys are taken in sorted order, so S1 and S2 fill slots 1
  // and 3.
  ASSERT_TRUE(wait_for_selections(2));
  EXPECT_EQ(selections()[1], (json{{"U1", selected(entry("U1", "spectrometer", "idle"), 0)},
                                   {"U2", selected(entry("U2", "cycler", "idle"), 2)},
                                   {"S1", selected(list["S1"], 1)},
                                   {"S2", selected(list["S2"], 3)}}));
}

TEST_F(AutoStarterProgramTest, FullSelectionIsLeftAlone) {
  json selection = json::object();
  for (int i = 0; i < 5; ++i) {
    const std::string serial = "S" + std::to_string(i);
    // Slots i % 4 let S4 share slot 0 with S0; fullness is judged by the number of entries, not by
    // slots.
    selection[serial] = selected(entry(serial, "shaker", "idle"), i % 4);
  }
  publish(SELECTED, selection);
  start();
  // S0 vanished, but four entries remain: nothing is published, not even the removal.
  json list = json::object();
  for (int i = 1; i < 5; ++i) {
    list["S" + std::to_string(i)] = entry("S" + std::to_string(i), "shaker", "idle");
  }
  list["S9"] = entry("S9", "shaker", "idle");
  publish(AVAILABLE, list);
  // A bad entry of another writer is reported and changes nothing.
  publish(SELECTED, json{{"S1", selected(list["S1"], 0)}, {"X", json{{"slot", 1}}}});
  publish(AVAILABLE, list);
  ASSERT_TRUE(probe.wait_for_text(ROOT + "/log/live/error/auto_starter", "could not auto start devices: "));
  // Both messages are the test's own.
  EXPECT_EQ(selections().size(), 2u);
}

}  // namespace
}  // namespace kx::gateway

// The incubator's model building and polling pass against a fake incubator and a model in memory.
#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "fake_incubator.hpp"
#include "incubator_mapping.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/fed_items.hpp"
#include "kx/testsupport/recording_events.hpp"

namespace {

namespace im = kx::information_model;
namespace unit = im::pattern::unit;
namespace symbol_list = im::symbol_list;
using kx::device::incubator::AlarmState;
using kx::device::incubator::test::FakeIncubator;
using kx::gateway::RealTimeDataEntry;

using kx::testsupport::RecordingEvents;

// Fixture that gives each test a fake incubator, a mapping wired to it, an empty model and
// real-time data. `build()` must run before any accessor below, because the unit and device are
// looked up by the serial number the mapping uses. Settings that shape the model, such as the
// installed sensors, type and serial number, must be changed on `device` before `build()`.
class IncubatorMappingTest : public ::testing::Test {
 protected:
  // An Orlenta with oxygen, humidity and a water tray, unless a test changes the fake first.
  IncubatorMappingTest() {
    device.o2_installed = true;
    device.rh_installed = true;
    device.humidity_tray_installed = true;
  }

  // Runs the mapping's build with the model locked. Each call of the activation callback appends
  // its bool to `activations`, so later tests can compare it with `{false}` or `{true}`.
  void build() {
    system.lock();
    mapping.build(system, events, real_time, [this](im::pattern::System&, bool nickname) {
      activations.push_back(nickname);
    });
    system.unlock();
  }
  // One polling pass under the model lock: the mapping reads `device` again and updates the model,
  // `events` and `real_time`.
  void pass() {
    system.lock();
    mapping.pass(system, events, real_time);
    system.unlock();
  }
  // Sets a model variable under the lock. Any on-changed listener the mapping put on it runs from
  // this `set`, which is how the nickname test reaches the fake's `written_nicknames`.
  void write(im::pattern::Var<std::string> variable, const std::string& text) {
    system.lock();
    variable.set(text);
    system.unlock();
  }

  // Both lookups key on `device.serial_number`, so a test that changes the serial number must do
  // it before `build()`, or these find nothing.
  unit::Unit unit_component() { return (*system.get_units()).get_unit(im::Name(device.serial_number)); }
  im::pattern::component::Device device_component() {
    return (*system.get_devices()).get_device(im::Name(device.serial_number));
  }
  unit::Functions functions() { return *unit_component().get_functions(); }
  // Returns the function typed as `ControlFunction<double>`. Use it only for numeric functions;
  // WaterLevel needs its own typed lookup with `QUALITATIVE_QUANTIFICATION`.
  unit::ControlFunction<double> function(const char* name) { return functions().get_typed_function(im::Name(name)); }
  RealTimeDataEntry& entry(const std::string& id) { return real_time.entry(id); }
  // The pattern `"%l %v"` gives lines such as `"error failed to write nickname to device"`.
  // Trailing CR/LF are stripped so tests can compare whole lines with `std::find`.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines = sink->last_formatted();
    for (std::string& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }
  // Keeps only events whose type id starts with `"CO2I."`, the ids the device-alarm tests expect.
  // Device events such as `"3161FW.900"` are left out.
  std::vector<std::string> type_ids() const {
    std::vector<std::string> ids;
    for (const auto& event : events.with_type_prefix("CO2I.")) ids.push_back(event.type_id);
    return ids;
  }

  // Read by the mapping on every pass. Tests change its fields between passes to simulate the
  // incubator.
  FakeIncubator device;
  std::vector<std::string> reported_nicknames;
  // Ring buffer holding the last 64 formatted lines. It is declared before `mapping` so it already
  // exists when the mapping's logger is made.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // Members are initialised in declaration order, so `device`, `reported_nicknames` and `sink` are
  // ready before this constructor runs. The logger comes from a lambda that is called at once.
  kx::gateway::IncubatorMapping mapping{
      device, [this](const std::string& nickname) { reported_nicknames.push_back(nickname); },
      [this] {
        auto logger = std::make_shared<spdlog::logger>("incubator_mapping_test", sink);
        logger->set_pattern("%l %v");
        return logger;
      }()};
  // The system id and serial `"12345678"` match the real-time data's id. Only the unit and device
  // inside it carry `device.serial_number`.
  im::pattern::System system{"unknown/12345678", "", "12345678", ""};
  kx::gateway::RealTimeData real_time{"12345678"};
  RecordingEvents events;
  // One entry per call of the build's activation callback, holding the bool the mapping passed.
  std::vector<bool> activations;
};

TEST_F(IncubatorMappingTest, OxygenHumidityAndWaterTray) {
  build();
  unit::Functions all = functions();
  // Six functions are expected for the fixture's device. Agitation is checked separately below and
  // must be absent, since the fixture does not install it.
  for (const std::string name : {"Temperature", "CO2", "O2", "RH", "WaterLevel", "Door"}) {
    EXPECT_TRUE(all.has_function(im::Name(name))) << name;
  }
  EXPECT_FALSE(all.has_function(im::Name("Agitation")));
  unit::ControlFunction<double> temperature = function("Temperature");
  // The temperature range of 0 to 50, PV 37.0 and SP 37.5 are the values the fake reports unless a
  // test changes them.
  EXPECT_EQ(temperature.get_pv().get_range()->minimum, im::Value(0.0));
  EXPECT_EQ(temperature.get_pv().get_range()->maximum, im::Value(50.0));
  EXPECT_EQ(temperature.get_pv().get(), 37.0);
  EXPECT_EQ(temperature.get_sp()->get(), 37.5);

  unit::ControlFunction<double> rh = function("RH");
  EXPECT_EQ(rh.get_item_name().get(), "Relative humidity");
  // RH has a PV and an alarm monitor but no set point, unlike Temperature.
  EXPECT_FALSE(rh.get_sp().has_value());
  EXPECT_EQ(rh.get_pv().get_range()->maximum, im::Value(100.0));
  // One humidity limit (the upper end is -1.0): only that one is written.
  unit::AlarmMonitor<double> rh_monitor = *rh.get_alarm_monitor();
  EXPECT_EQ(rh_monitor.get_alarm_low()->get(), 80.0);
  EXPECT_EQ(rh_monitor.get_alarm_high()->get(), 0.0);
  // Although the model holds the low limit of 80.0, the real-time entry carries no alert limits at
  // all when only one humidity limit is valid.
  EXPECT_FALSE(entry("rh").alert_limits.has_value());
  EXPECT_EQ(entry("rh").value, kx::gateway::RealTimeValue(93.5));

  auto water_level = all.get_typed_function<unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>>(
      im::Name("WaterLevel"));
  EXPECT_EQ(water_level.get_pv().get(), symbol_list::QUALITATIVE_QUANTIFICATION::Ok);
  EXPECT_EQ(entry("water_level").alert_state, std::string("Idle"));
  // WaterLevel is present as a function but is not among the five installed paths.
  const auto installed = unit_component().get_general().get_installed_functions().get();
  EXPECT_EQ(installed.size(), 5u);  // Temperature, CO2, O2, RH, Door

  // Empty tray, open door with its alarm due.
  device.humidity_tray_empty = true;
  device.door_open = true;
  device.door_alarm = true;
  // A single pass maps the empty tray to `Low` with `WarnLow`, and the open door with its alarm to
  // `Opened` with `WarnHigh` on the door's `"Time"` monitor. Both are mirrored in the real-time
  // entries.
  pass();
  EXPECT_EQ(water_level.get_pv().get(), symbol_list::QUALITATIVE_QUANTIFICATION::Low);
  EXPECT_EQ((*water_level.get_alarm_monitor()).get_alarm_state().get(), symbol_list::ALARM_STATE::WarnLow);
  EXPECT_EQ(entry("water_level").alert_state, std::string("WarnLow"));
  unit::LidDoorFunction door(all.get_function(im::Name("Door")).get_domain());
  EXPECT_EQ(door.get_state().get(), symbol_list::LID_STATE::Opened);
  EXPECT_EQ(door.get_alarms().get_alarm_monitor(im::Name("Time")).get_alarm_state().get(),
            symbol_list::ALARM_STATE::WarnHigh);
  EXPECT_EQ(entry("door").state, std::string("Opened"));
  EXPECT_EQ(entry("door").alert_state, std::string("WarnHigh"));
  // None of these state changes raises a CO2I event; only the device alarm states do.
  EXPECT_TRUE(type_ids().empty());
}

TEST_F(IncubatorMappingTest, UnchangedReadingsSetNoFlagAndSensorErrorsGiveTheUnitState) {
  build();
  RealTimeDataEntry& temperature = entry("temperature");
  // The flags are cleared by hand so the test sees only what the next pass sets. An unchanged pass
  // leaves both false. Moving the PV from 37.0 to 37.1 sets `value_changed` only, since no
  // metadata changed.
  temperature.value_changed = false;
  temperature.metadata_changed = false;
  pass();
  EXPECT_FALSE(temperature.value_changed);
  EXPECT_FALSE(temperature.metadata_changed);
  device.temperature.pv = 37.1;
  pass();
  EXPECT_TRUE(temperature.value_changed);
  EXPECT_FALSE(temperature.metadata_changed);

  unit::Unit unit = unit_component();
  EXPECT_EQ(unit.get_unit_state().get(), symbol_list::UNIT_STATE::ManuallyRunning);
  // Entering `sensor_error` raises exactly one event, `"CO2I.2"` at Error priority, in the same
  // pass.
  device.temperature.alarm = AlarmState::sensor_error;
  pass();
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].type_id, "CO2I.2");
  EXPECT_EQ(events.events[0].priority, symbol_list::PRIORITY::Error);
  // The unit state follows the kept state of the previous pass.
  EXPECT_EQ(unit.get_unit_state().get(), symbol_list::UNIT_STATE::ManuallyRunning);
  // The second pass with the same alarm derives `Error` from the kept state and raises no further
  // event, because the state did not change.
  pass();
  EXPECT_EQ(unit.get_unit_state().get(), symbol_list::UNIT_STATE::Error);
  EXPECT_EQ(events.events.size(), 1u);
  device.temperature.alarm = AlarmState::none;
  // Two passes are needed to get back to `ManuallyRunning`, because of the same one-pass lag.
  pass();
  pass();
  EXPECT_EQ(unit.get_unit_state().get(), symbol_list::UNIT_STATE::ManuallyRunning);
}

// A device that keeps its nickname: the Names carry listeners that write only what it lacks.
TEST_F(IncubatorMappingTest, NicknameListenerWritesOnlyWhatTheDeviceLacks) {
  device.nickname = "bench 3";
  build();
  // The device had a nickname at build time, so the activation callback received `false` once.
  EXPECT_EQ(activations, std::vector<bool>{false});
  im::pattern::Var<std::string> name = *device_component().get_name();
  EXPECT_EQ(name.get(), "bench 3");
  EXPECT_EQ(name.get_writable(), std::optional<bool>(true));
  // Registered once: a second listener of the same name is refused.
  EXPECT_FALSE(name.insert_on_changed("_OnUpdateDeviceNickname", [](const auto&, const auto&) {}));
  // Writing the text the device already holds sends nothing to the device.
  write(name, "bench 3");
  EXPECT_TRUE(device.written_nicknames.empty());
  // Here the device changed its own nickname first. The model then receives the same text, so
  // again nothing is written back.
  device.nickname = "Lab 9";
  write(name, "Lab 9");
  EXPECT_TRUE(device.written_nicknames.empty());
  // A text that differs from the device's nickname is written to the device once and passed to the
  // report callback.
  write(name, "Lab 10");
  EXPECT_EQ(device.written_nicknames, std::vector<std::string>{"Lab 10"});
  EXPECT_EQ(reported_nicknames.back(), "Lab 10");
  // The next pass copies the device's nickname to the unit as well.
  pass();
  EXPECT_EQ((*unit_component().get_name()).get(), "Lab 10");
  // The pass copies the nickname to the unit without writing to the device again, so the count
  // stays at 1.
  EXPECT_EQ(device.written_nicknames.size(), 1u);

  // A device that refuses keeps its own nickname; the model keeps the written text.
  device.accepts_nickname = false;
  write(name, "Lab 11");
  // The write is still attempted, making two, but a refused write is not reported and logs an
  // error instead.
  EXPECT_EQ(device.written_nicknames.size(), 2u);
  EXPECT_EQ(reported_nicknames.back(), "Lab 10");
  const auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error failed to write nickname to device"), lines.end());
}

// Without a nickname on the device the framework's persistence keeps it, and nobody writes the Names.
TEST_F(IncubatorMappingTest, AgitationWithTimerAndTheFrameworksNickname) {
  // Type, serial number and sensors are set before `build()`, because they shape the model and the
  // lookups.
  device.type = "T24K";
  device.serial_number = "T24KRG000021";
  device.o2_installed = false;
  device.rh_installed = false;
  device.humidity_tray_installed = false;
  device.agitation_installed = true;
  build();
  // No nickname on the device, so the activation callback received `true` and the framework keeps
  // the name.
  EXPECT_EQ(activations, std::vector<bool>{true});
  std::vector<std::string> names;
  for (unit::Function child : functions()) {
    names.push_back(child->get_name().as_string());
  }
  // Sorted because the test does not rely on the order in which functions are iterated.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Agitation", "CO2", "Door", "Temperature"}));
  unit::TimerFunction timer(
      (*function("Agitation").get_functions()).get_function(im::Name("TimerFunction")).get_domain());
  EXPECT_EQ(timer.get_display_mode().get(), symbol_list::TIMER_DISPLAY_MODE::Down);
  // The timer's SP and PV, `90 * 60000` and `30 * 60000`, come from the fake's defaults; the
  // display mode counts down.
  EXPECT_EQ(timer.get_sp().get(), im::Duration(90 * 60000));
  EXPECT_EQ(timer.get_pv().get(), im::Duration(30 * 60000));

  unit::General general = unit_component().get_general();
  const std::vector<im::Path> installed = general.get_installed_functions().get();
  const std::vector<im::Path> key = general.get_key_functions().get();
  // Installed paths are absolute, so only their endings are compared. The order is Temperature,
  // CO2, TimerFunction, Agitation, Door. The key functions are the first four in the same order,
  // so Door is installed but not key.
  const std::vector<std::string> suffixes = {"Temperature", "CO2", "TimerFunction", "Agitation", "Door"};
  ASSERT_EQ(installed.size(), 5u);
  ASSERT_EQ(key.size(), 4u);
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    const std::string path = installed[i].as_string();
    EXPECT_EQ(path.substr(path.size() - suffixes[i].size()), suffixes[i]) << path;
    if (i < 4) {
      EXPECT_EQ(key[i], installed[i]);
    }
  }
  EXPECT_EQ(general.get_classes().get(), (std::vector<std::string>{
                                             "http://schemas.korvalune.com/unitclass/incubator",
                                             "http://schemas.korvalune.com/unitclass/incubator/small-size"}));
  EXPECT_EQ((*(*device_component().get_event_catalog()).get_version()).get(), "0.0.1");
  // When the framework keeps the nickname, the names on both the device and the unit are
  // read-only, unlike the writable device name in the nickname test.
  EXPECT_EQ((*device_component().get_name()).get_writable(), std::optional<bool>(false));
  EXPECT_EQ((*unit_component().get_name()).get_writable(), std::optional<bool>(false));

  std::vector<std::string> ids;
  // The expected ids are in ascending order. `"timer"` is its own entry, beside `"agitation"`.
  for (const auto& [id, unused] : real_time.entries) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"agitation", "co2", "door", "temperature", "timer"}));
  // The door entry has no value type but does carry an alert state, `"Idle"` here.
  EXPECT_FALSE(entry("door").value_type.has_value());
  EXPECT_EQ(entry("door").alert_state, std::string("Idle"));
}

// The device's own alarms: one event on entering the state, none while it stays.
TEST_F(IncubatorMappingTest, DeviceAlarmsRaiseOneEventPerEntry) {
  build();
  // One row per pass: both alarm states to set, the CO2I ids expected from that pass, and the
  // aggregate alarm state each function should show.
  struct Step {
    AlarmState temperature;
    AlarmState co2;
    std::vector<std::string> raised;
    symbol_list::AGGREGATE_ALARM_STATE temperature_aggregate;
    symbol_list::AGGREGATE_ALARM_STATE co2_aggregate;
  };
  using Aggregate = symbol_list::AGGREGATE_ALARM_STATE;
  // Traced: row 1 enters `fault` and raises `CO2I.1`. Row 2 keeps it and raises nothing. Row 3
  // clears it. Row 4 enters `fault` on both, raising `CO2I.1` again and `CO2I.4`; CO2's fault
  // aggregates as `Warn`, temperature's as `Alarm`. Row 5 raises only `CO2I.3`, for CO2's new
  // `sensor_error`, while temperature `high` raises nothing. Row 6 raises `CO2I.2` for
  // temperature's `sensor_error`.
  const Step steps[] = {
      {AlarmState::fault, AlarmState::none, {"CO2I.1"}, Aggregate::Alarm, Aggregate::Idle},
      {AlarmState::fault, AlarmState::none, {}, Aggregate::Alarm, Aggregate::Idle},
      {AlarmState::none, AlarmState::none, {}, Aggregate::Idle, Aggregate::Idle},
      {AlarmState::fault, AlarmState::fault, {"CO2I.1", "CO2I.4"}, Aggregate::Alarm, Aggregate::Warn},
      {AlarmState::high, AlarmState::sensor_error, {"CO2I.3"}, Aggregate::Alarm, Aggregate::Alarm},
      {AlarmState::sensor_error, AlarmState::sensor_error, {"CO2I.2"}, Aggregate::Alarm, Aggregate::Alarm},
  };
  int number = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(++number);
    // Cleared before each row so `type_ids()` holds only that pass's events.
    events.events.clear();
    device.temperature.alarm = step.temperature;
    device.co2.alarm = step.co2;
    pass();
    EXPECT_EQ(type_ids(), step.raised);
    EXPECT_EQ((*function("Temperature").get_aggregate_alarm_state()).get(), step.temperature_aggregate);
    EXPECT_EQ((*function("CO2").get_aggregate_alarm_state()).get(), step.co2_aggregate);
  }
  // The texts of the events.
  const struct {
    const char* type_id;
    const char* message;
    symbol_list::PRIORITY priority;
  } texts[] = {{"CO2I.1", "Overtemp cutout", symbol_list::PRIORITY::Error},
               {"CO2I.2", "Temperature sensor error.", symbol_list::PRIORITY::Error},
               {"CO2I.3", "CO2 Autozero error", symbol_list::PRIORITY::Error},
               {"CO2I.4", "CO2 gas pressure too low: check CO2 supply", symbol_list::PRIORITY::Warn}};
  // Going `none`, then `fault`, then `sensor_error` on both raises each of the four ids once. Each
  // is then found by id whatever its position.
  events.events.clear();
  for (const auto& [temperature, co2] : {std::pair{AlarmState::none, AlarmState::none},
                                         {AlarmState::fault, AlarmState::fault},
                                         {AlarmState::sensor_error, AlarmState::sensor_error}}) {
    device.temperature.alarm = temperature;
    device.co2.alarm = co2;
    pass();
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text.type_id);
    const auto found = std::find_if(events.events.begin(), events.events.end(),
                                    [&](const im::event::Event& event) { return event.type_id == text.type_id; });
    ASSERT_NE(found, events.events.end());
    EXPECT_EQ(found->message, text.message);
    EXPECT_EQ(found->priority, text.priority);
  }
}

TEST_F(IncubatorMappingTest, UnitStateFromTheDeviceState) {
  build();
  // After a single pass the device state alone decides the unit state: 5 gives `ManuallyRunning`,
  // 3 `Error`, 7 `Off`.
  for (const auto& [state, expected] : std::vector<std::pair<int, symbol_list::UNIT_STATE>>{
           {5, symbol_list::UNIT_STATE::ManuallyRunning}, {3, symbol_list::UNIT_STATE::Error},
           {7, symbol_list::UNIT_STATE::Off}}) {
    device.device_state = state;
    pass();
    EXPECT_EQ(unit_component().get_unit_state().get(), expected) << state;
  }
}

TEST_F(IncubatorMappingTest, QualificationTasksAndDeviceEvents) {
  using kx::device::incubator::QualificationStateType;
  device.serial_number = "3164AB0001";
  device.o2_installed = false;
  device.rh_installed = false;
  device.humidity_tray_installed = false;
  // Each entry gives a qualification type and whether it passed. The test expects `true` to become
  // `Passed` and `false` to become `Failed` on the matching vendor recurring task.
  device.qualification_states = {{QualificationStateType::temperature_verification, true, {}},
                                 {QualificationStateType::co2_verification, false, {}},
                                 {QualificationStateType::rh_verification, true, {}},
                                 {QualificationStateType::hdt_verification, true, {}},
                                 {QualificationStateType::selftest, false, {}}};
  build();
  auto device_view = device_component();
  const struct {
    const char* name;
    symbol_list::RECURRING_TASK_RESULT result;
    const char* item_name;
  } tasks[] = {{"TemperatureVerification", symbol_list::RECURRING_TASK_RESULT::Passed, "Temperature Verification"},
               {"CO2Verification", symbol_list::RECURRING_TASK_RESULT::Failed, "CO2 Verification"},
               {"RHVerification", symbol_list::RECURRING_TASK_RESULT::Passed, "RH Verification"},
               {"HTD", symbol_list::RECURRING_TASK_RESULT::Passed, "High Temperature Decontamination"},
               {"Selftest", symbol_list::RECURRING_TASK_RESULT::Failed, "Selftest"}};
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.name);
    // Every task is looked up under `VENDOR`. The hdt entry appears as the task `"HTD"`.
    auto recurring = device_view.get_recurring_task(im::Name(task.name), im::pattern::component::Device::VENDOR);
    EXPECT_EQ(recurring.get_last_result()->get(), task.result);
    EXPECT_TRUE(recurring.get_enabled().get());
    EXPECT_FALSE(recurring.get_calendar_enabled().get());
    EXPECT_EQ(recurring.get_item_name().get(), task.item_name);
  }

  // Kept, dropped, one of an unknown facility, and some whose function or task decides the context.
  const struct {
    std::uint32_t facility, severity, number;
  } fetched[] = {{0, 1, 900}, {1, 2, 500}, {2, 4, 901}, {0, 4, 760}, {1, 3, 150},
                 {0, 2, 250}, {0, 6, 480}, {3, 1, 902}, {0, 3, 350}};
  for (const auto& f : fetched) {
    kx::device::incubator::Event event;
    event.facility = f.facility;
    event.severity = f.severity;
    event.number = f.number;
    // Each event gets the same short text; only facility, severity and number vary.
    event.text = "e";
    device.pending_events.push_back(event);
  }
  events.events.clear();
  // The pass drains `pending_events` and raises the device events together with any state events,
  // so `events` is cleared first for an exact count.
  pass();
  const auto device_path = device_view->get_absolute_path().as_string();
  // The context of `3161FW.760` is the HTD task's own path, not the device path.
  const auto task_path = device_view.get_recurring_task(im::Name("HTD"), im::pattern::component::Device::VENDOR)
                             ->get_absolute_path()
                             .as_string();
  const auto function_path = [&](const char* name) { return function(name)->get_absolute_path().as_string(); };
  const struct {
    const char* type_id;
    symbol_list::PRIORITY priority;
    std::string context;
  } expected[] = {{"3161FW.900", symbol_list::PRIORITY::Info, device_path},
                  {"3164UI.901", symbol_list::PRIORITY::Error, device_path},
                  {"3161FW.760", symbol_list::PRIORITY::Alarm, task_path},
                  {"3161FW.150", symbol_list::PRIORITY::Warn, function_path("Temperature")},
                  {"3161FW.250", symbol_list::PRIORITY::Notice, function_path("CO2")},
                  // Functions this incubator lacks: raised on the device.
                  {"3161FW.480", symbol_list::PRIORITY::Error, device_path},
                  {"3164UI.902", symbol_list::PRIORITY::Error, device_path},
                  {"3161FW.350", symbol_list::PRIORITY::Warn, device_path}};
  // Exactly eight events in fetch order: the dropped one is absent, and the unknown facility is
  // still raised.
  ASSERT_EQ(events.events.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].type_id);
    EXPECT_EQ(events.events[i].type_id, expected[i].type_id);
    EXPECT_EQ(events.events[i].priority, expected[i].priority);
    EXPECT_EQ(events.events[i].get_context().as_string(), expected[i].context);
    // Every device event carries the subclass `"unspecified"`.
    EXPECT_EQ(events.events[i].subclass, "unspecified");
  }
  const auto lines = logged();
  // The event with facility 3 is raised as Error, and one warning naming its number, facility and
  // severity is logged.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning device event 902: unknown facility 3 or severity 1, raised as error"),
            lines.end());
}

// A reading that fails, or gives no proper value (not a finite number, a member missing or of the
// wrong kind, a value the device marks as faulty), leaves what it feeds at its last value with a
// bad quality and one warning while it lasts, and the real-time entry withdraws what it would
// show of it; the next proper reading is good again with its own value. Each case changes every
// reading first, so a value written from a failed one would show.
TEST_F(IncubatorMappingTest, FailedReadingsKeepTheirValueWithABadQualityAndOneWarning) {
  using Quality = symbol_list::QUALITY;
  namespace inc = kx::device::incubator;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One shared exception object is injected into every failing accessor, so its text appears in
  // each expected warning, even for readings other than temperature.
  const auto missing = std::make_exception_ptr(inc::BadValueError("Invalid response: member TemperatureValue is missing"));
  const auto faulty = std::make_exception_ptr(inc::IncubatorException("Value is considered faulty by the device"));
  // Resolves the timer again on each call, because every case rebuilds `system`, which would leave
  // older views stale.
  const auto timer = [this] {
    return unit::TimerFunction((*function("Agitation").get_functions()).get_function(im::Name("TimerFunction")).get_domain());
  };
  // Item name to accessor. Each lambda resolves its variable afresh in the current model, so one
  // map serves every case even though `system` is replaced.
  const std::map<std::string, kx::testsupport::ModelItem> items = {
      {"Temperature.PV", [this]() -> im::Variable& { return function("Temperature").get_pv(); }},
      {"Temperature.SP", [this]() -> im::Variable& { return *function("Temperature").get_sp(); }},
      {"Temperature.AlarmLow",
       [this]() -> im::Variable& { return *(*function("Temperature").get_alarm_monitor()).get_alarm_low(); }},
      {"Temperature.AlarmHigh",
       [this]() -> im::Variable& { return *(*function("Temperature").get_alarm_monitor()).get_alarm_high(); }},
      {"CO2.AlarmState",
       [this]() -> im::Variable& { return (*function("CO2").get_alarm_monitor()).get_alarm_state(); }},
      {"CO2.PV", [this]() -> im::Variable& { return function("CO2").get_pv(); }},
      {"CO2.SP", [this]() -> im::Variable& { return *function("CO2").get_sp(); }},
      {"O2.PV", [this]() -> im::Variable& { return function("O2").get_pv(); }},
      {"RH.PV", [this]() -> im::Variable& { return function("RH").get_pv(); }},
      {"Agitation.PV", [this]() -> im::Variable& { return function("Agitation").get_pv(); }},
      {"Agitation.SP", [this]() -> im::Variable& { return *function("Agitation").get_sp(); }},
      {"Timer.SP", [=]() -> im::Variable& { return timer().get_sp(); }},
      {"Timer.PV", [=]() -> im::Variable& { return timer().get_pv(); }},
      {"UnitState", [this]() -> im::Variable& { return unit_component().get_unit_state(); }},
      {"Door.State",
       [this]() -> im::Variable& {
         return unit::LidDoorFunction(functions().get_function(im::Name("Door")).get_domain()).get_state();
       }},
      {"WaterLevel.PV",
       [this]() -> im::Variable& {
         return functions()
             .get_typed_function<unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>>(im::Name("WaterLevel"))
             .get_pv();
       }},
  };
  // Entry fields: "<entry>.value" or "<entry>.set_point".
  const auto shown = [this](const std::string& field) -> bool {
    const auto dot = field.find('.');
    RealTimeDataEntry& e = entry(field.substr(0, dot));
    return field.substr(dot + 1) == "value" ? e.value.has_value() : e.set_point.has_value();
  };
  // `fed` names the model items the faulted reading feeds. `withdrawn` names the entry fields that
  // must disappear during the fault. `from_start` applies the fault before `build()`.
  struct Case {
    const char* name;
    std::function<void(FakeIncubator&)> fault;
    bool from_start;
    std::vector<std::string> fed;
    std::vector<std::string> withdrawn;
    Quality quality;
    std::string warning;
  };
  // Only the `from_start` case expects `badDeviceFailure`, since no good value was read before.
  // All others keep a last value and expect `badLastKnownValue`. A NaN alarm limit marks both
  // limits and withdraws no entry field.
  const std::vector<Case> cases = {
      {"temperature NaN", [&](auto& d) { d.temperature.pv = nan; }, false, {"Temperature.PV"}, {"temperature.value"},
       Quality::badLastKnownValue, "Temperature PV: bad value from the incubator: not a finite number"},
      {"temperature set point infinite", [&](auto& d) { d.temperature.sp = inf; }, false, {"Temperature.SP"},
       {"temperature.set_point"}, Quality::badLastKnownValue,
       "Temperature SP: bad value from the incubator: not a finite number"},
      {"temperature member missing", [&](auto& d) { d.failing["get_temperature_pv"] = missing; }, false,
       {"Temperature.PV"}, {"temperature.value"}, Quality::badLastKnownValue,
       "Temperature PV: bad value from the incubator: Invalid response: member TemperatureValue is missing"},
      {"temperature member missing from the start", [&](auto& d) { d.failing["get_temperature_pv"] = missing; }, true,
       {"Temperature.PV"}, {"temperature.value"}, Quality::badDeviceFailure,
       "Temperature PV: bad value from the incubator: Invalid response: member TemperatureValue is missing"},
      {"temperature alarm limit NaN", [&](auto& d) { d.temperature.alarm_range.max = nan; }, false,
       {"Temperature.AlarmLow", "Temperature.AlarmHigh"}, {}, Quality::badLastKnownValue,
       "Temperature: bad value from the incubator: alarm limit not a finite number"},
      {"CO2 NaN while the sensor reports good", [&](auto& d) {
         d.co2.pv = nan;
         d.co2_sensor = 0;
       }, false, {"CO2.PV"}, {"co2.value"}, Quality::badLastKnownValue,
       "CO2 PV: bad value from the incubator: not a finite number"},
      {"CO2 alarm marked faulty by the device", [&](auto& d) { d.failing["get_co2_alarm_state"] = faulty; }, false,
       {"CO2.AlarmState"}, {}, Quality::badLastKnownValue,
       "CO2: bad value from the incubator: Value is considered faulty by the device"},
      {"O2 NaN", [&](auto& d) { d.o2.pv = nan; }, false, {"O2.PV"}, {"o2.value"}, Quality::badLastKnownValue,
       "O2 PV: bad value from the incubator: not a finite number"},
      {"humidity infinite", [&](auto& d) { d.rh.pv = -inf; }, false, {"RH.PV"}, {"rh.value"}, Quality::badLastKnownValue,
       "RH PV: bad value from the incubator: not a finite number"},
      {"agitation NaN", [&](auto& d) { d.agitation.pv = nan; }, false, {"Agitation.PV"}, {"agitation.value"},
       Quality::badLastKnownValue, "Agitation PV: bad value from the incubator: not a finite number"},
      {"agitation timer not a value", [&](auto& d) { d.failing["get_agitation_timer_pv"] = missing; }, false,
       {"Timer.PV"}, {"timer.value"}, Quality::badLastKnownValue,
       "Agitation: bad value from the incubator: Invalid response: member TemperatureValue is missing"},
      {"device state not a value", [&](auto& d) { d.failing["get_device_state"] = missing; }, false, {"UnitState"}, {},
       Quality::badLastKnownValue,
       "device state: bad value from the incubator: Invalid response: member TemperatureValue is missing"},
      {"door not a value", [&](auto& d) { d.failing["is_door_open"] = missing; }, false, {"Door.State"}, {},
       Quality::badLastKnownValue, "Door: bad value from the incubator: Invalid response: member TemperatureValue is missing"},
      {"water tray not a value", [&](auto& d) { d.failing["is_humidity_tray_empty"] = missing; }, false,
       {"WaterLevel.PV"}, {}, Quality::badLastKnownValue,
       "WaterLevel: bad value from the incubator: Invalid response: member TemperatureValue is missing"},
  };
  // What the incubator shows once the fault has begun, but for the faulted reading.
  const auto otherwise = [](FakeIncubator& d) {
    // Every reading moves away from its first value, for example temperature PV 37.0 to 38.0. A
    // value written from the failed reading would then differ from the kept one.
    d.temperature.pv = 38.0;
    d.temperature.sp = 38.5;
    d.temperature.alarm_range = {39.0, 37.0};
    d.co2.pv = 5.3;
    d.co2.sp = 5.5;
    // Resetting `co2_sensor` leaves the CO2 sensor report unset, so only the case that sets it to
    // 0 tests a NaN alongside a good sensor report.
    d.co2_sensor.reset();
    d.co2.alarm = AlarmState::high;
    d.o2.pv = 18.0;
    d.rh.pv = 90.0;
    d.agitation.pv = 130.0;
    d.agitation.sp = 160.0;
    d.timer_sp = std::chrono::minutes(95);
    d.timer_pv = std::chrono::minutes(35);
    d.device_state = 3;
    d.door_open = true;
    d.humidity_tray_empty = true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake is copied into `device`, so values and the `failing` map of the previous case
    // never leak.
    FakeIncubator fresh;
    fresh.o2_installed = true;
    fresh.rh_installed = true;
    fresh.humidity_tray_installed = true;
    fresh.agitation_installed = true;
    // A separate 16-line sink per case, so each case counts only its own warnings.
    auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto log = std::make_shared<spdlog::logger>("incubator_mapping_test", lines);
    log->set_pattern("%l %v");
    device = fresh;
    // A separate mapping, made after `device` is reset, so no state kept from earlier passes
    // carries over. The fixture's `mapping` is not used here.
    kx::gateway::IncubatorMapping faulted(device, [](const std::string&) {}, log);
    // A new model and empty entries give each case a fresh build.
    system = im::pattern::System("unknown/12345678", "", "12345678", "");
    real_time.entries.clear();
    const auto pass_faulted = [&] {
      system.lock();
      faulted.pass(system, events, real_time);
      system.unlock();
    };
    if (c.from_start) c.fault(device);
    system.lock();
    faulted.build(system, events, real_time, [](im::pattern::System&, bool) {});
    system.unlock();
    // The first pass records good values, except in the `from_start` case, whose faulted reading
    // never succeeded.
    pass_faulted();
    // Built after the first pass from the names in `c.fed`. Its `expect_kept` and
    // `expect_recovered` calls below check those items against `c.quality` and their later
    // recovery.
    const kx::testsupport::FedItems fed(items, c.fed);

    otherwise(device);
    // The fault is applied after `otherwise`, so it overrides that one reading; CO2 NaN, for
    // example, replaces 5.3.
    if (!c.from_start) c.fault(device);
    pass_faulted();
    // Two faulted passes: the failure is logged once while it lasts, which the single expected
    // warning checks.
    pass_faulted();
    fed.expect_kept(c.quality);
    for (const std::string& field : c.withdrawn) EXPECT_FALSE(shown(field)) << field;
    // The log must hold exactly one warning, `"warning "` followed by the case's message.
    EXPECT_EQ(kx::testsupport::warnings_of(*lines), std::vector<std::string>{"warning " + c.warning});

    // The fault is over.
    device.failing.clear();
    otherwise(device);
    pass_faulted();
    // One good pass is enough for the fed items to recover and the withdrawn fields to show again.
    fed.expect_recovered();
    for (const std::string& field : c.withdrawn) EXPECT_TRUE(shown(field)) << field;
  }
}

}  // namespace

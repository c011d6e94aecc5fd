// The service object in the test process: model building and running passes against the Orlenta
// simulator on a pty, read back from the model and the real-time entries directly.
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/kxdevincubator/incubator_device_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "h417_simulator.hpp"
#include "orlenta_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace unit = im::pattern::unit;
namespace symbol_list = im::symbol_list;
namespace sim = kx::device::incubator::sim;

// Keeps every event handed to add_event, in call order, and always reports success, so a test can
// inspect the type ids, priorities and contexts a pass raised.
class RecordingEvents : public im::event::EventDAODummy {
 public:
  bool add_event(const im::event::Event& event) override {
    events.push_back(event);
    return true;
  }
  // Filled by add_event during the service's tasks; tests clear it before a pass when they count
  // only that pass's events.
  std::vector<im::event::Event> events;
};

// Adds a real_time_data entry under the device's serial number right after the base constructor,
// so that the tests can read this device's real-time entries through get_real_time_data.
class PassService : public kx::gateway::IncubatorDeviceService {
 public:
  explicit PassService(const std::vector<std::string>& arguments) : IncubatorDeviceService(arguments) {
    real_time_data.emplace(device.get_serial_number());
  }
};

class IncubatorPassTest : public ::testing::Test {
 protected:
  // Runs once per suite: the broker is created before the logger so the logger has a broker to
  // publish to, and both outlive every test of the suite.
  static void SetUpTestSuite() {
    broker = new kx::testsupport::MosquittoBroker();
    broker->use_as_root();
    kx::gateway::MqttLogger::create("incubator_pass_test");
  }

  // Each test gets a fresh /dev/ttyUSB link to the simulator's pty; where no link can be made the
  // test is skipped before a service exists.
  void SetUp() override {
    path = device.line().claim_tty_usb();
    if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
    service = std::make_unique<PassService>(std::vector<std::string>{path, "usb-1.2", "12345678"});
    // The serial in the system's name matches the third service argument and the unit name that
    // functions() and the tests look up.
    system = std::make_unique<im::pattern::System>("unknown/12345678", "", "12345678", "");
  }

  // Destroys the model before the service, the reverse of their creation in SetUp.
  void TearDown() override {
    system.reset();
    service.reset();
  }

  // Builds the model once through pre_running_task; functions() and the model reads in the tests
  // need this to have run first.
  void build() {
    system->lock();
    service->pre_running_task(*system, events);
    system->unlock();
  }
  // One periodic pass under the model lock, reading the simulator's current values into the model,
  // the real-time entries and events.
  void pass() {
    system->lock();
    service->periodic_running_task(*system, events);
    system->unlock();
  }
  // Returns a copy of the Functions of the unit named "12345678"; it can be called only after
  // build() has created that unit.
  unit::Functions functions() { return *(*system->get_units()).get_unit(im::Name("12345678")).get_functions(); }

  static kx::testsupport::MosquittoBroker* broker;
  // Declared before service, so it is constructed before SetUp claims its line, and it is
  // destroyed after the other members.
  sim::OrlentaSimulator device;
  std::string path;
  std::unique_ptr<PassService> service;
  std::unique_ptr<im::pattern::System> system;
  RecordingEvents events;
};

kx::testsupport::MosquittoBroker* IncubatorPassTest::broker = nullptr;

TEST_F(IncubatorPassTest, OrlentaWithOxygenHumidityAndWaterTray) {
  build();
  unit::Functions all = functions();
  for (const std::string name : {"Temperature", "CO2", "O2", "RH", "WaterLevel", "Door"}) {
    EXPECT_TRUE(all.has_function(im::Name(name))) << name;
  }
  EXPECT_FALSE(all.has_function(im::Name("Agitation")));
  // Range 0..50, process value 37.0 and setpoint 37.5 are what the built model reports from the
  // simulator's defaults.
  unit::ControlFunction<double> temperature = all.get_typed_function(im::Name("Temperature"));
  EXPECT_EQ(temperature.get_pv().get_range()->minimum, im::Value(0.0));
  EXPECT_EQ(temperature.get_pv().get_range()->maximum, im::Value(50.0));
  EXPECT_EQ(temperature.get_pv().get(), 37.0);
  EXPECT_EQ(temperature.get_sp()->get(), 37.5);

  unit::ControlFunction<double> rh = all.get_typed_function(im::Name("RH"));
  EXPECT_EQ(rh.get_item_name().get(), "Relative humidity");
  // RH is built without a setpoint, unlike Temperature.
  EXPECT_FALSE(rh.get_sp().has_value());
  EXPECT_EQ(rh.get_pv().get_range()->maximum, im::Value(100.0));
  // The Orlenta reports one humidity limit (its upper end is -1.0): only that one is written.
  unit::AlarmMonitor<double> rh_monitor = *rh.get_alarm_monitor();
  EXPECT_EQ(rh_monitor.get_alarm_low()->get(), 80.0);
  EXPECT_EQ(rh_monitor.get_alarm_high()->get(), 0.0);
  kx::gateway::RealTimeDataEntry& rh_entry = service->get_real_time_data("rh");
  // The real-time entry gets no alert limits from the single bound, while its value 93.5 is the
  // simulator's current reading.
  EXPECT_FALSE(rh_entry.alert_limits.has_value());
  EXPECT_EQ(rh_entry.value, kx::gateway::RealTimeValue(93.5));

  // WaterLevel is a ControlFunction over QUALITATIVE_QUANTIFICATION, not double, so its typed
  // lookup names the type explicitly.
  auto water_level = all.get_typed_function<unit::ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>>(
      im::Name("WaterLevel"));
  EXPECT_EQ(water_level.get_pv().get(), symbol_list::QUALITATIVE_QUANTIFICATION::Ok);
  EXPECT_EQ(service->get_real_time_data("water_level").alert_state, std::string("Idle"));
  const auto installed = (*system->get_units()).get_unit(im::Name("12345678")).get_general().get_installed_functions().get();
  // Six functions exist but only five are listed as installed: WaterLevel is present without being
  // among them.
  EXPECT_EQ(installed.size(), 5u);  // Temperature, CO2, O2, RH, Door

  // Empty tray, open door with its alarm due.
  device.set_value(25, "128");
  device.set_value(19, "1");
  // A single pass picks up both changed readings.
  pass();
  EXPECT_EQ(water_level.get_pv().get(), symbol_list::QUALITATIVE_QUANTIFICATION::Low);
  EXPECT_EQ((*water_level.get_alarm_monitor()).get_alarm_state().get(), symbol_list::ALARM_STATE::WarnLow);
  EXPECT_EQ(service->get_real_time_data("water_level").alert_state, std::string("WarnLow"));
  // The Door function is read through a LidDoorFunction made from its domain, giving access to its
  // state and its "Time" alarm monitor.
  unit::LidDoorFunction door(all.get_function(im::Name("Door")).get_domain());
  EXPECT_EQ(door.get_state().get(), symbol_list::LID_STATE::Opened);
  EXPECT_EQ(door.get_alarms().get_alarm_monitor(im::Name("Time")).get_alarm_state().get(),
            symbol_list::ALARM_STATE::WarnHigh);
  EXPECT_EQ(service->get_real_time_data("door").state, std::string("Opened"));
  EXPECT_EQ(service->get_real_time_data("door").alert_state, std::string("WarnHigh"));
  // Neither the empty tray nor the open door raises an event whose type id starts with "CO2I.".
  EXPECT_TRUE(events.events.empty() ||
              std::none_of(events.events.begin(), events.events.end(),
                           [](const im::event::Event& event) { return event.type_id.rfind("CO2I.", 0) == 0; }));
}

TEST_F(IncubatorPassTest, UnchangedReadingsSetNoFlagAndSensorErrorsGiveTheUnitState) {
  build();
  // A reference to the entry, kept across passes; both flags are cleared by hand so the next pass
  // shows whether it sets them again.
  kx::gateway::RealTimeDataEntry& entry = service->get_real_time_data("temperature");
  entry.value_changed = false;
  entry.metadata_changed = false;
  // With no reading changed, a pass leaves both flags false.
  pass();
  EXPECT_FALSE(entry.value_changed);
  EXPECT_FALSE(entry.metadata_changed);
  // A new temperature reading sets only value_changed; metadata stays unchanged.
  device.set_value(12, "37.1 37.5");
  pass();
  EXPECT_TRUE(entry.value_changed);
  EXPECT_FALSE(entry.metadata_changed);

  unit::Unit unit_component = (*system->get_units()).get_unit(im::Name("12345678"));
  EXPECT_EQ(unit_component.get_unit_state().get(), symbol_list::UNIT_STATE::ManuallyRunning);
  device.set_value(25, "2048");  // temperature sensor error
  pass();
  // The sensor error raises exactly one event, CO2I.2 with priority Error, in the first pass that
  // sees it.
  ASSERT_EQ(events.events.size(), 1u);
  EXPECT_EQ(events.events[0].type_id, "CO2I.2");
  EXPECT_EQ(events.events[0].priority, symbol_list::PRIORITY::Error);
  // The unit state follows the kept state of the previous pass.
  EXPECT_EQ(unit_component.get_unit_state().get(), symbol_list::UNIT_STATE::ManuallyRunning);
  // The second pass shows Error, and the event count stays at one: the still-present error is not
  // raised again.
  pass();
  EXPECT_EQ(unit_component.get_unit_state().get(), symbol_list::UNIT_STATE::Error);
  EXPECT_EQ(events.events.size(), 1u);
  device.set_value(25, "0");
  // Clearing the error shows the same one-pass lag: the unit is back to ManuallyRunning only after
  // the second pass.
  pass();
  pass();
  EXPECT_EQ(unit_component.get_unit_state().get(), symbol_list::UNIT_STATE::ManuallyRunning);
}

// The H417 in the test process: nickname listener, qualification tasks and the device events.
class IncubatorH417PassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker = new kx::testsupport::MosquittoBroker();
    broker->use_as_root();
    kx::gateway::MqttLogger::create("incubator_pass_test");
  }

  void SetUp() override {
    // The simulator listens on the fixed port 8080 of a loopback alias, which needs root.
    if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
    // The simulator's listener may share an address and port with another test's: the address
    // is drawn per process.
    std::mt19937 random(static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 50 && !device; ++attempt) {
      try {
        address = "127.0.0." + std::to_string(2 + random() % 250);
        device = std::make_unique<sim::H417Simulator>(address, 8080);
      } catch (const std::exception&) {
      }
    }
    ASSERT_TRUE(device);
    device->set_stores_nickname(true);
    // Unlike the Orlenta suite, the model is built here in SetUp, so every H417 test starts from a
    // built model.
    service = std::make_unique<PassService>(std::vector<std::string>{address, "8080"});
    system = std::make_unique<im::pattern::System>("unknown/3164AB0001", "", "3164AB0001", "");
    system->lock();
    service->pre_running_task(*system, events);
    system->unlock();
  }

  void TearDown() override {
    system.reset();
    service.reset();
  }

  void pass() {
    system->lock();
    service->periodic_running_task(*system, events);
    system->unlock();
  }
  // Returns the device component named "3164AB0001" from the built model.
  im::pattern::component::Device device_component() {
    return (*system->get_devices()).get_device(im::Name("3164AB0001"));
  }

  static kx::testsupport::MosquittoBroker* broker;
  std::string address;
  std::unique_ptr<sim::H417Simulator> device;
  std::unique_ptr<PassService> service;
  std::unique_ptr<im::pattern::System> system;
  RecordingEvents events;
};

kx::testsupport::MosquittoBroker* IncubatorH417PassTest::broker = nullptr;

TEST_F(IncubatorH417PassTest, NicknameListenerWritesOnlyWhatTheDeviceLacks) {
  im::pattern::Var<std::string> name = *device_component().get_name();
  EXPECT_EQ(name.get(), "bench 3");
  EXPECT_EQ(name.get_writable(), std::optional<bool>(true));
  // Registered once: a second listener of the same name is refused.
  EXPECT_FALSE(name.insert_on_changed("_OnUpdateDeviceNickname", [](const auto&, const auto&) {}));
  system->lock();
  // Writing the name it already holds sends no SetNickName to the device.
  name.set("bench 3");
  system->unlock();
  EXPECT_EQ(device->count("SetNickName"), 0);
  device->set_value("GetNickName", "\"Lab 9\"");
  system->lock();
  // Once the device reports "Lab 9" itself, setting the model to that same text still writes
  // nothing.
  name.set("Lab 9");
  system->unlock();
  EXPECT_EQ(device->count("SetNickName"), 0);
  system->lock();
  // A name the device lacks is written once, with the text sent as a JSON array.
  name.set("Lab 10");
  system->unlock();
  EXPECT_EQ(device->parameters("SetNickName"), std::vector<std::string>{R"(["Lab 10"])"});
  // The next pass copies the device's nickname to the unit as well.
  pass();
  EXPECT_EQ((*(*system->get_units()).get_unit(im::Name("3164AB0001")).get_name()).get(), "Lab 10");
  // The pass copies the name to the unit without a second SetNickName.
  EXPECT_EQ(device->count("SetNickName"), 1);
}

TEST_F(IncubatorH417PassTest, QualificationTasksAndDeviceEvents) {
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
  // Each task is read from the VENDOR group; all are enabled with their calendar disabled, and
  // only the last result and item name differ.
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.name);
    auto recurring = device_view.get_recurring_task(im::Name(task.name), im::pattern::component::Device::VENDOR);
    EXPECT_EQ(recurring.get_last_result()->get(), task.result);
    EXPECT_TRUE(recurring.get_enabled().get());
    EXPECT_FALSE(recurring.get_calendar_enabled().get());
    EXPECT_EQ(recurring.get_item_name().get(), task.item_name);
  }

  // Builds one FetchEvent reply; event(0, 1, 900) gives ErrorFacility 0, ErrorSeverity 1,
  // ErrorNumber 900.
  const auto event = [](int facility, int severity, int number) {
    return R"({"ErrorCode":0,"Value":{"ErrorFacility":)" + std::to_string(facility) + R"(,"ErrorSeverity":)" +
           std::to_string(severity) + R"(,"ErrorNumber":)" + std::to_string(number) +
           R"(,"ErrorText":"e","ID":1,"TimeStamp":1700000000}})";
  };
  const struct {
    int facility, severity, number;
  } fetched[] = {{0, 1, 900}, {1, 2, 500}, {2, 4, 901}, {0, 4, 760}, {1, 3, 150}, {0, 2, 250}, {0, 6, 480}};
  // Seven events are reported pending and seven replies queued in order; the pass records six, as
  // {1, 2, 500} yields no event.
  device->queue_result("GetPendingEventCount", R"({"ErrorCode":0,"Value":7})");
  for (const auto& f : fetched) device->queue_result("FetchEvent", event(f.facility, f.severity, f.number));
  // Dropped so that only this pass's events are counted.
  events.events.clear();
  pass();
  ASSERT_EQ(events.events.size(), 6u);
  const auto device_path = device_view->get_absolute_path().as_string();
  const auto task_path = device_view.get_recurring_task(im::Name("HTD"), im::pattern::component::Device::VENDOR)
                             ->get_absolute_path()
                             .as_string();
  const unit::Functions functions = *(*system->get_units()).get_unit(im::Name("3164AB0001")).get_functions();
  // Looks up the function on a copy of the const Functions and returns its absolute path for the
  // expected context.
  const auto function_path = [&](const char* name) {
    unit::Functions copy = functions;
    return copy.get_function(im::Name(name))->get_absolute_path().as_string();
  };
  const struct {
    const char* type_id;
    symbol_list::PRIORITY priority;
    std::string context;
  } expected[] = {{"3161FW.900", symbol_list::PRIORITY::Info, device_path},
                  {"3164UI.901", symbol_list::PRIORITY::Error, device_path},
                  {"3161FW.760", symbol_list::PRIORITY::Alarm, task_path},
                  {"3161FW.150", symbol_list::PRIORITY::Warn, function_path("Temperature")},
                  {"3161FW.250", symbol_list::PRIORITY::Notice, function_path("CO2")},
                  // The water level names a function the H417 lacks: raised on the device.
                  {"3161FW.480", symbol_list::PRIORITY::Error, device_path}};
  // Events are compared in fetch order, the {1, 2, 500} entry skipped; facilities 0 and 1 give the
  // "3161FW" prefix, facility 2 "3164UI".
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(expected[i].type_id);
    EXPECT_EQ(events.events[i].type_id, expected[i].type_id);
    EXPECT_EQ(events.events[i].priority, expected[i].priority);
    EXPECT_EQ(events.events[i].get_context().as_string(), expected[i].context);
    EXPECT_EQ(events.events[i].subclass, "unspecified");
  }
}

}  // namespace

// The centrifuge's model building and polling pass against a fake centrifuge and a model in memory.
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "centrifuge_mapping.hpp"
#include "fake_centrifuge.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/function_state.hpp"
#include "kx/information_model/event/generation/sp.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/fed_items.hpp"
#include "kx/testsupport/recording_events.hpp"

namespace {

namespace im = kx::information_model;
namespace centrifuge = kx::device::centrifuge;
using im::symbol_list::UNIT_STATE;

// Each test finds the unit, the device and the real-time data under this serial, and the model
// test expects the device's serial number to read back as this value.
const std::string SERIAL = "ZX0123456789";

using kx::testsupport::RecordingEvents;

class CentrifugeMappingTest : public ::testing::Test {
 protected:
  // The callback records each activation's flag, so a test can check how often, and with what, the
  // model building reported.
  void build() {
    mapping->build(system, events, real_time, [this](im::pattern::System&, bool nickname) {
      activations.push_back(nickname);
    });
  }
  // One polling pass over the model that build made; calling it before build finds no model.
  void poll() { mapping->pass(system, events, real_time); }

  // get_units is dereferenced, so the unit must already exist from a build.
  im::pattern::unit::Unit unit() { return system.get_units()->get_unit(im::Name(SERIAL)); }
  UNIT_STATE unit_state() { return unit().get_unit_state().get(); }
  im::pattern::unit::MultiModalControlFunction centrifuge() {
    return unit().get_functions()->get_typed_function<im::pattern::unit::MultiModalControlFunction>(
        im::Name("Centrifuge"));
  }
  im::pattern::unit::TimerFunction timer() {
    return centrifuge().get_functions()->get_typed_function<im::pattern::unit::TimerFunction>(
        im::Name("TimerFunction"));
  }
  kx::gateway::RealTimeDataEntry& entry(const std::string& id) { return real_time.entry(id); }

  centrifuge::test::FakeCentrifuge device;
  // This mapping has no logger of its own; the tests that count warnings replace it with one built
  // around a ring-buffer sink.
  std::unique_ptr<kx::gateway::CentrifugeMapping> mapping = std::make_unique<kx::gateway::CentrifugeMapping>(device);
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{SERIAL};
  RecordingEvents events;
  std::vector<bool> activations;
};

TEST_F(CentrifugeMappingTest, UnitStateFollowsTheMachineAndErrorsRaiseOneEventPerEpisode) {
  build();
  // The model building reports once, with true.
  EXPECT_EQ(activations, std::vector<bool>{true});
  EXPECT_EQ(unit_state(), UNIT_STATE::Idle);
  device.running = true;
  device.machine_state = centrifuge::kStateRunning;
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::ManuallyRunning);
  // A machine state that cannot be determined keeps the last one shown.
  device.running = false;
  device.machine_state = centrifuge::kStateUnknown;
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::ManuallyRunning);
  device.machine_state = centrifuge::kStateFinished;
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Done);

  device.machine_state = centrifuge::kStateIdle;
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Idle);
  device.error = true;
  // Only the first entry's first two fields form the code, so the event below reads 12.3 and the 7
  // and the second entry go unused.
  device.last_errors = {{12, 3, 7}, {5, 1, 0}};
  poll();
  // Two passes in the same error episode raise a single event.
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Error);
  const auto added = events.with_type_prefix("CentrifugeFW.");
  ASSERT_EQ(added.size(), 1u);
  const im::event::Event& event = added.front();
  EXPECT_EQ(event.type_id, "CentrifugeFW.12.3");
  EXPECT_EQ(event.message, "System error 12.3 occurred.");
  EXPECT_EQ(event.priority, im::symbol_list::PRIORITY::Error);
  EXPECT_EQ(event.kind, im::symbol_list::KIND::single);
  EXPECT_EQ(event.get_context(), system.get_devices()->get_device(im::Name(SERIAL))->get_absolute_path());
  // The timestamp is taken from the system clock during the pass, so it lies within seconds of
  // now.
  EXPECT_LE(std::chrono::system_clock::now() - event.timestamp, std::chrono::seconds(10));

  // None more while it stays; another after a pass without it.
  device.error = false;
  // A clear pass ends the episode and the unit falls back to the idle machine state, so the next
  // error counts as a new one.
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Idle);
  device.error = true;
  poll();
  EXPECT_EQ(events.with_type_prefix("CentrifugeFW.").size(), 2u);
}

// A model whose error list cannot be read: an error without entries raises nothing, also when
// the episode goes on.
TEST_F(CentrifugeMappingTest, ErrorWithoutListRaisesNothing) {
  build();
  // last_errors stays empty: the state shows Error, but there is no code to raise an event with.
  device.error = true;
  poll();
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Error);
  EXPECT_TRUE(events.with_type_prefix("CentrifugeFW.").empty());
}

// The error is present before the model is built, so the first poll continues that episode rather
// than starting one.
TEST_F(CentrifugeMappingTest, ErrorPresentAtStartRaisesNothing) {
  device.error = true;
  device.last_errors = {{12, 3, 7}};
  build();
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Error);
  EXPECT_TRUE(events.with_type_prefix("CentrifugeFW.").empty());
}

TEST_F(CentrifugeMappingTest, TimerDisplayModeAndSpeedModes) {
  device.running = true;
  device.runtime_target = std::chrono::seconds(600);
  device.runtime = std::chrono::seconds(30);
  device.speed_mode = centrifuge::kModeRcf;
  // The values below are checked straight after build, with no poll, so the building already shows
  // the readings.
  build();
  // Running with a limited target counts down.
  EXPECT_EQ(timer().get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Down);
  // 600 s shows as 600000 model milliseconds, and 30 s as 30000.
  EXPECT_EQ(timer().get_sp().get(), im::Duration(600000));
  EXPECT_EQ(timer().get_pv().get(), im::Duration(30000));
  EXPECT_EQ(centrifuge().get_current_mode().get(), im::Path("Modes/RCF"));
  EXPECT_EQ(entry("speed").engineering_unit, std::optional<std::string>("rcf"));
  // With no time limit the timer counts up, even while running.
  device.runtime_target = centrifuge::kNoTimeLimit;
  poll();
  EXPECT_EQ(timer().get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Up);
  device.runtime_target = std::chrono::seconds(600);
  // Stopped with a limited target also counts up, and the centrifuge's state turns Off.
  device.running = false;
  poll();
  EXPECT_EQ(timer().get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Up);
  EXPECT_EQ(centrifuge().get_state()->get(), im::symbol_list::STATE::Off);
}

TEST_F(CentrifugeMappingTest, UnchangedReadingsMarkNoRealTimeEntry) {
  build();
  poll();
  // The change flags are cleared after one pass, so the next pass with identical readings must set
  // none of them.
  for (const std::string name : {"speed", "timer", "temperature", "lid"}) {
    entry(name).value_changed = false;
    entry(name).metadata_changed = false;
  }
  poll();
  for (const std::string name : {"speed", "timer", "temperature", "lid"}) {
    EXPECT_FALSE(entry(name).value_changed) << name;
    EXPECT_FALSE(entry(name).metadata_changed) << name;
  }
  EXPECT_EQ(entry("lid").state, std::optional<std::string>("Closed"));
  // A new temperature marks only the value changed: the entry's unit and set point stay the same,
  // so the metadata is untouched.
  device.temperature = 7;
  poll();
  EXPECT_TRUE(entry("temperature").value_changed);
  EXPECT_FALSE(entry("temperature").metadata_changed);
}

// The listeners the model building took away (a withdrawal finds nothing) and some it kept.
TEST_F(CentrifugeMappingTest, ModesReportNoStateAndNoLimitChanges) {
  namespace generation = im::event::generation;
  // Each withdrawal returns whether a listener was there to remove, so false means the model
  // building already took that listener away.
  build();
  auto modes = centrifuge().get_modes();
  for (const char* name : {"RCF", "RPM"}) {
    im::pattern::unit::Function mode = modes.get_mode(im::Name(name));
    // The modes have no listener for state changes.
    EXPECT_FALSE(generation::withdraw_event_on_function_state_changed(mode)) << name;
    // The mode's domain, viewed as a control function of plain values and wrapped in a
    // FunctionVariant, is what the alarm-limit withdrawal takes.
    EXPECT_FALSE(generation::withdraw_event_on_alarm_limit_changed(
        generation::FunctionVariant{im::pattern::unit::ControlFunction<im::Value>(mode.get_domain())}))
        << name;
    // The modes keep their set-point listener.
    EXPECT_TRUE(generation::withdraw_event_on_sp_changed(mode)) << name;
  }
  im::pattern::unit::MultiModalControlFunction speed = centrifuge();
  // The centrifuge function and the temperature function keep their state listeners, and
  // temperature keeps its set-point listener.
  EXPECT_TRUE(generation::withdraw_event_on_function_state_changed(speed));
  im::pattern::unit::Function temperature = unit().get_functions()->get_function(im::Name("Temperature"));
  EXPECT_TRUE(generation::withdraw_event_on_function_state_changed(temperature));
  EXPECT_TRUE(generation::withdraw_event_on_sp_changed(temperature));
}

TEST_F(CentrifugeMappingTest, ReversedTemperatureRangeEndsTheModelBuilding) {
  // The range is given as minimum then maximum, so {40, -20} is reversed; the default range read
  // back later is -20 to 40.
  device.temperature_range = {40, -20};
  try {
    build();
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Minimum cannot be greater than maximum.");
  }
}

// What the model shows of a refrigerated and of a plain centrifuge.
TEST_F(CentrifugeMappingTest, ModelOfRefrigeratedAndPlainCentrifuges) {
  const std::string base = "http://schemas.korvalune.com/unitclass/centrifuge/";
  // The expectations for each case: unit class, event catalog id, installed functions and key
  // functions.
  const struct {
    bool refrigerated;
    std::string unit_class;
    std::string catalog;
    std::vector<im::Path> installed;
    std::vector<im::Path> key;
  } cases[] = {
      {false, base + "micro", "Qualified Centrifuge",
       {im::Path("../Functions/Centrifuge"), im::Path("../Functions/Centrifuge/Functions/TimerFunction"),
        im::Path("../Functions/Lid")},
       {im::Path("../Functions/Centrifuge"), im::Path("../Functions/Centrifuge/Functions/TimerFunction")}},
      {true, base + "micro/refrigerated", "Qualified Centrifuge Refrigerated",
       {im::Path("../Functions/Centrifuge"), im::Path("../Functions/Centrifuge/Functions/TimerFunction"),
        im::Path("../Functions/Temperature"), im::Path("../Functions/Lid")},
       {im::Path("../Functions/Centrifuge"), im::Path("../Functions/Centrifuge/Functions/TimerFunction"),
        im::Path("../Functions/Temperature")}},
  };
  // Each case starts from a fresh model, no entries and a new mapping, so nothing carries over
  // from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog);
    system = im::pattern::System();
    real_time.entries.clear();
    mapping = std::make_unique<kx::gateway::CentrifugeMapping>(device);
    device.refrigerated = c.refrigerated;
    // The error is set before the model is built, so it shows in the unit state but raises no
    // event.
    device.error = true;
    build();
    im::pattern::unit::General general = unit().get_general();
    EXPECT_EQ(general.get_classes().get(), std::vector<std::string>{c.unit_class});
    // Lid is installed in both cases but is never a key function; Temperature is both only on the
    // refrigerated centrifuge.
    EXPECT_EQ(general.get_installed_functions().get(), c.installed);
    EXPECT_EQ(general.get_key_functions().get(), c.key);
    auto device_component = system.get_devices()->get_device(im::Name(SERIAL));
    for (auto catalog : {*device_component.get_event_catalog(), *unit().get_event_catalog()}) {
      EXPECT_EQ((*catalog.get_id()).get(), c.catalog);
      EXPECT_EQ((*catalog.get_version()).get(), "0.0.1");
    }
    auto service = *device_component.get_service_information();
    EXPECT_EQ((*service.get_total_operation_cycles()).get(), 0u);
    // One hour in model milliseconds, and it is there right after building.
    EXPECT_EQ((*service.get_total_operation_time()).get(), im::Duration(3600000));
    auto information = device_component.get_general_information();
    EXPECT_EQ((*information.get_serial_number()).get(), SERIAL);
    EXPECT_EQ((*information.get_model()).get(), "Centrifuge 9282 R");
    EXPECT_EQ((*information.get_hardware_revision()).get(), "A1");
    // An error the centrifuge reports when the service starts shows, and raises no event.
    EXPECT_EQ(unit_state(), UNIT_STATE::Error);
    EXPECT_TRUE(events.with_type_prefix("CentrifugeFW.").empty());
    // Both the temperature function and the temperature entry exist only when the fake is
    // refrigerated.
    EXPECT_EQ(unit().get_functions()->has_function(im::Name("Temperature")), c.refrigerated);
    EXPECT_EQ(real_time.entries.count("temperature"), c.refrigerated ? 1u : 0u);
  }
  // The last one built: the refrigerated centrifuge's ranges.
  im::pattern::unit::ControlFunction<double> temperature =
      unit().get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Temperature"));
  EXPECT_EQ(temperature.get_sp()->get_range()->minimum, im::Value(-20.0));
  EXPECT_EQ(temperature.get_sp()->get_range()->maximum, im::Value(40.0));
  auto modes = centrifuge().get_modes();
  im::pattern::unit::ControlFunction<double> rcf(modes.get_mode(im::Name("RCF")).get_domain());
  // The RCF range from the fake is stored on the set point as doubles, 10 to 21000.
  EXPECT_EQ(rcf.get_sp()->get_range()->minimum, im::Value(10.0));
  EXPECT_EQ(rcf.get_sp()->get_range()->maximum, im::Value(21000.0));
}

TEST_F(CentrifugeMappingTest, SpeedsOfBothModesAndTheirRealTimeEntry) {
  build();
  device.running = true;
  // Each pair holds rpm first and rcf second, so the RPM mode shows 4000 and 4500 and the RCF mode
  // 1500 and 1800.
  device.speed = {4000, 1500};
  device.speed_target = {4500, 1800};
  device.speed_mode = centrifuge::kModeRpm;
  poll();
  auto modes = centrifuge().get_modes();
  im::pattern::unit::ControlFunction<double> rpm(modes.get_mode(im::Name("RPM")).get_domain());
  im::pattern::unit::ControlFunction<double> rcf(modes.get_mode(im::Name("RCF")).get_domain());
  EXPECT_EQ(centrifuge().get_current_mode().get(), im::Path("Modes/RPM"));
  // Running in rpm: the centrifuge is On, its RPM mode On and its RCF mode Off.
  EXPECT_EQ(centrifuge().get_state()->get(), im::symbol_list::STATE::On);
  const struct {
    im::pattern::unit::ControlFunction<double>* mode;
    im::symbol_list::STATE state;
    double sp;
    double pv;
    const char* unit;
  } shown[] = {{&rpm, im::symbol_list::STATE::On, 4500.0, 4000.0, "rpm"},
               {&rcf, im::symbol_list::STATE::Off, 1800.0, 1500.0, "rcf"}};
  for (const auto& m : shown) {
    SCOPED_TRACE(m.unit);
    EXPECT_EQ(m.mode->get_state()->get(), m.state);
    EXPECT_EQ(m.mode->get_sp()->get(), m.sp);
    EXPECT_EQ(m.mode->get_pv().get(), m.pv);
    // Each mode's PV carries its own mode's engineering unit.
    EXPECT_EQ(m.mode->get_pv().get_engineering_unit(), std::optional<std::string>(m.unit));
  }
  // The entry shows the current mode's speed as an integer, with the unit rpm.
  EXPECT_EQ(entry("speed").value, kx::gateway::RealTimeValue(4000));
  EXPECT_EQ(entry("speed").set_point, kx::gateway::RealTimeValue(4500));
  EXPECT_EQ(entry("speed").engineering_unit, std::optional<std::string>("rpm"));

  // Stopped: both modes show no speed, the entry keeps the last one.
  device.running = false;
  // Stopped, both PVs are forced to 0.0 and the modes turn Off, while the entry still takes the
  // device's speed reading, which the fake still gives as 4000.
  poll();
  EXPECT_EQ(rpm.get_pv().get(), 0.0);
  EXPECT_EQ(rcf.get_pv().get(), 0.0);
  EXPECT_EQ(rpm.get_state()->get(), im::symbol_list::STATE::Off);
  EXPECT_EQ(entry("speed").value, kx::gateway::RealTimeValue(4000));
}

TEST_F(CentrifugeMappingTest, FastCoolingMakesTheTemperatureUncertainAndStopsTheTimer) {
  build();
  device.running = true;
  device.runtime = std::chrono::seconds(120);
  // Fast cooling on while running with 120 s of run time.
  device.fast_cool = true;
  poll();
  auto temperature =
      unit().get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Temperature"));
  // Both temperature values are lowered to uncertain while fast cooling runs.
  EXPECT_EQ(temperature.get_pv().get_quality(), im::symbol_list::QUALITY::uncertain);
  EXPECT_EQ(temperature.get_sp()->get_quality(), im::symbol_list::QUALITY::uncertain);
  // The timer's PV and entry show zero, not the 120 s the fake reports.
  EXPECT_EQ(timer().get_pv().get(), im::Duration(0));
  EXPECT_EQ(entry("timer").value, kx::gateway::RealTimeValue(kx::gateway::RealTimeDuration(0)));
  device.fast_cool = false;
  // Once cooling ends, temperature is good again and the timer shows 120 s: 120000 ms in the model
  // and 120 s in the entry.
  poll();
  EXPECT_EQ(temperature.get_pv().get_quality(), im::symbol_list::QUALITY::good);
  EXPECT_EQ(temperature.get_sp()->get_quality(), im::symbol_list::QUALITY::good);
  EXPECT_EQ(timer().get_pv().get(), im::Duration(120000));
  EXPECT_EQ(entry("timer").value, kx::gateway::RealTimeValue(kx::gateway::RealTimeDuration(120)));
}

// A reading that fails, or gives no proper value, leaves what it feeds at its last value with a
// bad quality and one warning while it lasts, and the real-time entry withdraws what it would
// show of it; the next proper reading is good again with its own value. Each case changes every
// reading first, so a value written from a failed one would show.
TEST_F(CentrifugeMappingTest, FailedReadingsKeepTheirValueWithABadQualityAndOneWarning) {
  using Quality = im::symbol_list::QUALITY;
  using ControlFunction = im::pattern::unit::ControlFunction<double>;
  const auto protocol_error = [](const char* text) {
    return std::make_exception_ptr(centrifuge::ProtocolErrorException(text));
  };
  // One exception object serves every case that uses it; the mapping sorts it as a value fault.
  const auto field_missing = std::make_exception_ptr(
      centrifuge::FieldMissingException("the reply to request 0x57 holds no field at byte 2"));
  const auto mode = [this](const char* name) {
    return ControlFunction(centrifuge().get_modes().get_mode(im::Name(name)).get_domain());
  };
  const auto temperature = [this] {
    return unit().get_functions()->get_typed_function<ControlFunction>(im::Name("Temperature"));
  };
  // Each entry fetches a model variable by a short name; FedItems takes the listed ones, checks
  // that they stay at their values with the expected bad quality, and then checks that they
  // recover.
  const std::map<std::string, kx::testsupport::ModelItem> items = {
      {"TotalOperationTime",
       [this]() -> im::Variable& {
         return *(*system.get_devices()->get_device(im::Name(SERIAL)).get_service_information())
                     .get_total_operation_time();
       }},
      {"UnitState", [this]() -> im::Variable& { return unit().get_unit_state(); }},
      {"Centrifuge.State", [this]() -> im::Variable& { return *centrifuge().get_state(); }},
      {"CurrentMode", [this]() -> im::Variable& { return centrifuge().get_current_mode(); }},
      {"RPM.State", [=]() -> im::Variable& { return *mode("RPM").get_state(); }},
      {"RPM.SP", [=]() -> im::Variable& { return *mode("RPM").get_sp(); }},
      {"RPM.PV", [=]() -> im::Variable& { return mode("RPM").get_pv(); }},
      {"RCF.SP", [=]() -> im::Variable& { return *mode("RCF").get_sp(); }},
      {"RCF.PV", [=]() -> im::Variable& { return mode("RCF").get_pv(); }},
      {"Timer.SP", [this]() -> im::Variable& { return timer().get_sp(); }},
      {"Timer.PV", [this]() -> im::Variable& { return timer().get_pv(); }},
      {"Timer.DisplayMode", [this]() -> im::Variable& { return timer().get_display_mode(); }},
      {"Temperature.State", [=]() -> im::Variable& { return *temperature().get_state(); }},
      {"Temperature.SP", [=]() -> im::Variable& { return *temperature().get_sp(); }},
      {"Temperature.PV", [=]() -> im::Variable& { return temperature().get_pv(); }},
      {"Lid.State",
       [this]() -> im::Variable& {
         return unit().get_functions()->get_typed_function<im::pattern::unit::LidDoorFunction>(im::Name("Lid"))
             .get_state();
       }},
  };
  // Entry fields: "<entry>.value" or "<entry>.set_point".
  const auto entry_field = [this](const std::string& field) -> bool {
    // A field such as "speed.set_point" names the entry before the dot and the member after it.
    const auto dot = field.find('.');
    kx::gateway::RealTimeDataEntry& shown = entry(field.substr(0, dot));
    return field.substr(dot + 1) == "value" ? shown.value.has_value() : shown.set_point.has_value();
  };
  // from_start applies the fault before the model is built. fed lists the items kept bad,
  // withdrawn lists the entry fields that must disappear, and quality and warning are what the
  // failure must produce.
  struct Case {
    const char* name;
    std::function<void(centrifuge::test::FakeCentrifuge&)> fault;
    bool from_start;
    std::vector<std::string> fed;
    std::vector<std::string> withdrawn;
    Quality quality;
    std::string warning;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // After a good pass a failure shows badLastKnownValue. From the start, a protocol error shows
  // badCommFailure and a missing field badDeviceFailure, the two faults failure_of tells apart.
  const std::vector<Case> cases = {
      {"operation time not answered", [&](auto& d) { d.failing["getTotalOperationTime"] = protocol_error("no valid reply to request 0x57"); },
       false, {"TotalOperationTime"}, {}, Quality::badLastKnownValue,
       "operation time: bad value from the centrifuge: no valid reply to request 0x57"},
      {"operation time the reply cannot hold, from the start",
       [&](auto& d) { d.failing["getTotalOperationTime"] = field_missing; }, true, {"TotalOperationTime"}, {},
       Quality::badDeviceFailure,
       "operation time: bad value from the centrifuge: the reply to request 0x57 holds no field at byte 2"},
      {"speed target not answered, from the start",
       [&](auto& d) { d.failing["getSpeedTarget"] = protocol_error("no valid reply to request 0x81"); }, true,
       {"RPM.SP", "RCF.SP"}, {"speed.set_point"}, Quality::badCommFailure,
       "speed target: bad value from the centrifuge: no valid reply to request 0x81"},
      {"speed target not answered", [&](auto& d) { d.failing["getSpeedTarget"] = protocol_error("no valid reply to request 0x81"); },
       false, {"RPM.SP", "RCF.SP"}, {"speed.set_point"}, Quality::badLastKnownValue,
       "speed target: bad value from the centrifuge: no valid reply to request 0x81"},
      {"speed not answered", [&](auto& d) { d.failing["getSpeed"] = protocol_error("no valid reply to request 0x80"); },
       false, {"RPM.PV", "RCF.PV"}, {"speed.value"}, Quality::badLastKnownValue,
       "speed: bad value from the centrifuge: no valid reply to request 0x80"},
      {"running state not answered",
       [&](auto& d) {
         // The fake also says stopped while the call fails, so a state written from the failed
         // reading would show Off.
         d.running = false;
         d.failing["isMachineRunning"] = protocol_error("no valid reply to request 0x11");
       },
       false,
       {"Centrifuge.State", "RPM.State", "RPM.PV", "RCF.PV", "Temperature.State"}, {}, Quality::badLastKnownValue,
       "running state: bad value from the centrifuge: no valid reply to request 0x11"},
      {"error status not answered",
       [&](auto& d) { d.failing["getErrorStatus"] = protocol_error("no valid reply to request 0x11"); }, false,
       {"UnitState"}, {}, Quality::badLastKnownValue,
       "unit state: bad value from the centrifuge: no valid reply to request 0x11"},
      {"speed mode not answered", [&](auto& d) { d.failing["getSpeedMode"] = protocol_error("no valid reply to request 0x80"); },
       false, {"CurrentMode", "RPM.State"}, {}, Quality::badLastKnownValue,
       "speed mode: bad value from the centrifuge: no valid reply to request 0x80"},
      {"run-time target not answered",
       [&](auto& d) { d.failing["getRuntimeTarget"] = protocol_error("no valid reply to request 0x81"); }, false,
       {"Timer.SP", "Timer.DisplayMode"}, {"timer.set_point"}, Quality::badLastKnownValue,
       "runtime target: bad value from the centrifuge: no valid reply to request 0x81"},
      {"run time not answered", [&](auto& d) { d.failing["getRuntime"] = protocol_error("no valid reply to request 0x80"); },
       false, {"Timer.PV"}, {"timer.value"}, Quality::badLastKnownValue,
       "runtime: bad value from the centrifuge: no valid reply to request 0x80"},
      {"temperature target not answered",
       [&](auto& d) { d.failing["getTempTarget"] = protocol_error("no valid reply to request 0x81"); }, false,
       {"Temperature.SP"}, {"temperature.set_point"}, Quality::badLastKnownValue,
       "temperature target: bad value from the centrifuge: no valid reply to request 0x81"},
      {"temperature not answered", [&](auto& d) { d.failing["getTemp"] = protocol_error("no valid reply to request 0x80"); },
       false, {"Temperature.PV"}, {"temperature.value"}, Quality::badLastKnownValue,
       "temperature: bad value from the centrifuge: no valid reply to request 0x80"},
      {"temperature NaN", [&](auto& d) { d.temperature = nan; }, false, {"Temperature.PV"}, {"temperature.value"},
       Quality::badLastKnownValue, "temperature: bad value from the centrifuge: not a finite number"},
      {"temperature target infinite", [&](auto& d) { d.temperature_target = -inf; }, false, {"Temperature.SP"},
       {"temperature.set_point"}, Quality::badLastKnownValue,
       "temperature target: bad value from the centrifuge: not a finite number"},
      {"lid not answered", [&](auto& d) { d.failing["getLidStatus"] = protocol_error("no valid reply to request 0x80"); },
       false, {"Lid.State"}, {}, Quality::badLastKnownValue,
       "lid: bad value from the centrifuge: no valid reply to request 0x80"},
      {"lid error reported", [&](auto& d) { d.lid = centrifuge::kLidUnknown; }, false, {"Lid.State"}, {},
       Quality::badLastKnownValue, "lid: bad value from the centrifuge: the centrifuge reports a lid error"},
  };
  // What the centrifuge shows once the fault has begun, but for the faulted reading (the running
  // state is the running case's own).
  const auto otherwise = [](centrifuge::test::FakeCentrifuge& d) {
    // Every reading changes from the first pass, so a value written from a failed reading would
    // differ from the one kept; the error also turns the unit state to Error.
    d.error = true;
    d.speed = {5000, 2000};
    d.speed_target = {5500, 2500};
    d.speed_mode = centrifuge::kModeRcf;
    d.temperature = 6.0;
    d.temperature_target = 7.0;
    d.runtime = std::chrono::seconds(40);
    d.runtime_target = centrifuge::kNoTimeLimit;
    d.total_operation_time = std::chrono::seconds(7200);
    d.lid = centrifuge::kLidOpen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so no fault or value carries over.
    device = centrifuge::test::FakeCentrifuge();
    device.running = true;
    device.machine_state = centrifuge::kStateRunning;
    device.speed = {4000, 1500};
    device.runtime = std::chrono::seconds(30);
    // A new sink per case, so only this case's warnings are counted; with the pattern below each
    // line reads "warning <text>".
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto log = std::make_shared<spdlog::logger>("centrifuge_mapping_test", sink);
    log->set_pattern("%l %v");
    system = im::pattern::System();
    real_time.entries.clear();
    mapping = std::make_unique<kx::gateway::CentrifugeMapping>(device, log);
    if (c.from_start) c.fault(device);
    build();
    // This first pass fixes the values that FedItems then expects to be kept.
    poll();
    const kx::testsupport::FedItems fed(items, c.fed);

    otherwise(device);
    if (!c.from_start) c.fault(device);
    poll();
    // A second failing pass checks that the warning is not repeated while the fault lasts.
    poll();
    fed.expect_kept(c.quality);
    for (const std::string& field : c.withdrawn) EXPECT_FALSE(entry_field(field)) << field;
    // Exactly one warning, and only the faulted quantity's.
    EXPECT_EQ(kx::testsupport::warnings_of(*sink), std::vector<std::string>{"warning " + c.warning});

    // The fault is over.
    device.failing.clear();
    otherwise(device);
    poll();
    // The recovered items are good again, with the values set above.
    fed.expect_recovered();
    for (const std::string& field : c.withdrawn) EXPECT_TRUE(entry_field(field)) << field;
  }
}

}  // namespace

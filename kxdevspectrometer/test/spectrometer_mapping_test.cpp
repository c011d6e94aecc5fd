// The spectrometer's model, its passes, its events and the nickname listener against a fake
// spectrometer and a model in memory.
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fake_spectrometer.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "spectrometer_mapping.hpp"

namespace {

namespace im = kx::information_model;
namespace spectrometer = kx::device::spectrometer;
using im::symbol_list::QUALITY;
using im::symbol_list::RECURRING_TASK_RESULT;
using im::symbol_list::UNIT_STATE;
using kx::gateway::RealTimeValue;
using Device = im::pattern::component::Device;
using Selftest = spectrometer::ISpectrometer::SelftestResult;

// Must equal FakeSpectrometer's default serial; unit() and device() look the model up by this
// name.
const std::string SERIAL = "SPM000000001";
// As these paths appear in the unit's key functions and installed functions lists.
const im::Path KINETIC("../Functions/Kinetic");
const im::Path ACTIVE_PROGRAM("../Programming/ActiveProgram");

// Each test starts from a kinetic fake made by SetUp; a test needing another model, or a loop over
// cases, calls use() again, which replaces the fake, the mapping, the model and every recorder
// together so that no case sees another's state.
class SpectrometerMappingTest : public ::testing::Test {
 protected:
  void SetUp() override { use("3463"); }

  /// A new spectrometer of the model code; the test changes the fake before build().
  void use(const std::string& type) {
    // A fresh fake drops the previous case's faults, counters and readings.
    fake = std::make_unique<spectrometer::test::FakeSpectrometer>();
    fake->type = type;
    // Matching the fake's date to the simulated clock keeps the build's clock check from raising
    // an event unless a test moves the date.
    fake->date = clock->system_now();
    // The nickname callback records every name the mapping reports, for the listener test.
    mapping = std::make_unique<kx::gateway::SpectrometerMapping>(
        *fake, logger, clock, [this](const std::string& nickname) { reported.push_back(nickname); });
    system = im::pattern::System();
    real_time.entries.clear();
    events.events.clear();
    reported.clear();
    activations = 0;
  }
  void build() {
    // The activation callback must never flag a nickname, and each build is expected to call it
    // exactly once.
    mapping->build(system, events, real_time, [this](im::pattern::System&, bool nickname) {
      EXPECT_FALSE(nickname);
      ++activations;
    });
  }
  void pass() { mapping->pass(system, events, real_time); }

  im::pattern::unit::Unit unit() { return system.get_units()->get_unit(im::Name(SERIAL)); }
  Device device() { return system.get_devices()->get_device(im::Name(SERIAL)); }
  im::pattern::component::Component component(const std::string& name) {
    return device().get_components()->get_component(im::Name(name));
  }
  bool has_component(const std::string& name) { return device().get_components()->has_component(im::Name(name)); }
  // A unit without functions has no list at all, so its presence is checked before looking for
  // Kinetic.
  bool has_kinetic() { return unit().get_functions().has_value() && unit().get_functions()->has_function(im::Name("Kinetic")); }
  im::pattern::unit::ControlFunction<double> kinetic() {
    return unit().get_functions()->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Kinetic"));
  }
  std::vector<im::Path> key_functions() { return unit().get_general().get_key_functions().get(); }
  im::pattern::unit::ActiveProgram active_program() { return unit().get_programming()->get_active_program(); }
  bool has_task(const std::string& name) { return device().has_recurring_task(im::Name(name), Device::VENDOR); }
  im::pattern::component::RecurringTask task(const std::string& name) {
    return device().get_recurring_task(im::Name(name), Device::VENDOR);
  }
  // In milliseconds: the fake's -120 minutes gives -7200000.
  std::int64_t utc_offset_ms() { return device().get_time().get_current_offset_utc().get().count(); }
  std::vector<std::string> type_ids() const {
    std::vector<std::string> ids;
    for (const auto& event : events.events) {
      ids.push_back(event.type_id);
    }
    return ids;
  }
  /// The log lines since the last call.
  std::string log_lines() {
    // Flushing first puts every line logged so far into log_text; emptying the stream afterwards
    // makes the next call return only newer lines.
    logger->flush();
    std::string lines = log_text.str();
    log_text.str("");
    return lines;
  }
  static int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    // Searches again from the end of each match, so matches never overlap: "aaaa" holds "aa"
    // twice, not three times.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  std::ostringstream log_text;
  // Declared after log_text, so log_text exists when the sink takes a reference to it; the _st
  // sink does no locking, which suits these single-threaded tests.
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
      "spectrometer_mapping_test", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text));
  // A simulated clock, so the fake's date can be set relative to a known now.
  std::shared_ptr<kx::testsupport::SimulatedClock> clock = std::make_shared<kx::testsupport::SimulatedClock>();
  std::unique_ptr<spectrometer::test::FakeSpectrometer> fake;
  std::unique_ptr<kx::gateway::SpectrometerMapping> mapping;
  im::pattern::System system;
  // Holds the real-time entries under the same serial; the temperature entry appears only for the
  // kinetic model.
  kx::gateway::RealTimeData real_time{SERIAL};
  kx::testsupport::RecordingEvents events;
  std::vector<std::string> reported;
  int activations = 0;
};

// What the model shows of the kinetic, the fluorescence and a plain model.
TEST_F(SpectrometerMappingTest, ModelOfEachModelCode) {
  // 3463 is the kinetic model with the Kinetic function and the temperature entry, 3461 has the
  // fluorescence module, and 3466 has neither, showing the common part alone.
  const struct {
    std::string type;
    std::string catalog;
    bool kinetic;
    bool fluorescence;
  } cases[] = {
      {"3463", "Spectrometer kinetic", true, false},
      {"3461", "Spectrometer", false, true},
      {"3466", "Spectrometer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    use(c.type);
    fake->nickname = "Reader 1";
    build();
    // One activation per build and no events, since the fake's date equals the simulated clock.
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(events.events.empty());

    EXPECT_EQ(device()->get_order(), std::optional<int>(1073741823));
    EXPECT_EQ(device().get_item_name().get(), "plate reader device");
    EXPECT_EQ(unit().get_item_name().get(), "plate reader unit");
    // The instrument's nickname names the device, the unit and the system alike.
    for (auto name : {*device().get_name(), *unit().get_name(), *system.get_name()}) {
      EXPECT_EQ(name.get(), "Reader 1");
    }
    // Both names are writable, which is what lets a write reach the nickname listener.
    EXPECT_EQ(device().get_name()->get_variable().get_writable(), std::optional<bool>(true));
    EXPECT_EQ(unit().get_name()->get_variable().get_writable(), std::optional<bool>(true));
    im::pattern::component::GeneralInformation general = device().get_general_information();
    EXPECT_EQ((*general.get_model()).get(), "plate reader");
    EXPECT_EQ((*general.get_manufacturer()).get(), "Korvalune");
    EXPECT_EQ((*general.get_type_id()).get(), c.type);
    EXPECT_EQ((*general.get_serial_number()).get(), SERIAL);
    EXPECT_EQ((*general.get_software_revision()).get(), "2.10.0.7");
    EXPECT_EQ(device().get_contacts()->get_ordering().get(), std::vector<im::Path>{});
    for (auto catalog : {*device().get_event_catalog(), *unit().get_event_catalog()}) {
      EXPECT_EQ((*catalog.get_id()).get(), c.catalog);
      EXPECT_EQ((*catalog.get_version()).get(), "0.0.1");
    }
    // Unit and device point at each other by absolute path.
    EXPECT_EQ(unit().get_associated_devices().get(), std::vector<im::AbsolutePath>{device()->get_absolute_path()});
    EXPECT_EQ(device().get_associated_units().get(), std::vector<im::AbsolutePath>{unit()->get_absolute_path()});
    EXPECT_EQ(unit().get_general().get_classes().get(),
              std::vector<std::string>{"http://schemas.korvalune.com/unitclass/spectrometer"});

    const struct {
      std::string name;
      std::string item_name;
      std::string revision;
    } modules[] = {{"Mainboard", "Mainboard", "MB-1"}, {"IXU5M87-Module", "IXU5M87 Module", "IXU-1"},
                   {"LIS-Module", "LIS Module", "LIS-1"}};
    // Each module's hardware revision comes from its own PCBA id reading: MB-1, IXU-1 and LIS-1.
    for (const auto& m : modules) {
      EXPECT_EQ(component(m.name).get_item_name().get(), m.item_name);
      EXPECT_EQ((*component(m.name).get_general_information().get_hardware_revision()).get(), m.revision);
    }
    EXPECT_EQ(component("Flash-Bulb").get_item_name().get(), "Flash Bulb");
    // The fake's flash count 123 is copied as the total operation cycles; far under its maximum of
    // 1000000000 flashes, the margin is 100.
    EXPECT_EQ((*component("Flash-Bulb").get_service_information()->get_total_operation_cycles()).get(), 123u);
    EXPECT_EQ(component("Flash-Bulb").get_preventive_maintenance()->get_operation_cycles_margin().get(), 100.0);
    // Both tasks come from the fake's default Lamp self-test and Wavelength calibration entries,
    // named with the suffixes Selftest and Calibration.
    EXPECT_TRUE(has_task("LampSelftest"));
    EXPECT_TRUE(has_task("WavelengthCalibration"));

    EXPECT_EQ(has_kinetic(), c.kinetic);
    EXPECT_EQ(real_time.entries.count("temperature"), c.kinetic ? 1u : 0u);
    EXPECT_EQ(unit().get_general().get_installed_functions().get(),
              c.kinetic ? std::vector<im::Path>{KINETIC} : std::vector<im::Path>{});
    if (c.kinetic) {
      EXPECT_EQ(kinetic().get_item_name().get(), "Temperature");
      for (im::pattern::Var<double> variable : {kinetic().get_pv(), *kinetic().get_sp()}) {
        // The literal is split so that C is not read as a further hex digit of the preceding
        // escape.
        EXPECT_EQ(variable.get_variable().get_engineering_unit(), "\xC2\xB0" "C");
        ASSERT_TRUE(variable.get_variable().get_range().has_value());
        EXPECT_EQ(variable.get_variable().get_range()->minimum, im::Value(20.0));
        EXPECT_EQ(variable.get_variable().get_range()->maximum, im::Value(42.0));
        // Neither the PV nor the set point may be written, unlike the names.
        EXPECT_NE(variable.get_variable().get_writable(), std::optional<bool>(true));
      }
      // No set point has been used yet, so the list starts empty.
      EXPECT_EQ(kinetic().get_sps_recently_used()->get(), std::vector<double>{});
      EXPECT_EQ(kinetic().get_sps_recently_used()->get_variable().get_engineering_unit(), "\xC2\xB0" "C");
      const kx::gateway::RealTimeDataEntry& entry = real_time.entry("temperature");
      EXPECT_EQ(entry.name, "Tempertaure");
      EXPECT_EQ(entry.value_type, kx::gateway::ValueType::FLOAT);
      EXPECT_EQ(entry.engineering_unit, std::optional<std::string>("\xC2\xB0" "C"));
      EXPECT_EQ(entry.fraction_digits, std::optional<std::uint8_t>(2));
    }
    EXPECT_EQ(has_component("Fluorescence-Module"), c.fluorescence);
    if (c.fluorescence) {
      im::pattern::component::GeneralInformation module =
          component("Fluorescence-Module").get_general_information();
      EXPECT_EQ(component("Fluorescence-Module").get_item_name().get(), "Fluorescence Module");
      // From the fake's list FU-1, rev B, x, HW-3, SW-4, FSN-5: entries 0 and 1 form the model
      // "FU-1 (rev B)", entry 2 feeds none of the checked fields, and entries 3 to 5 become the
      // hardware revision, software revision and serial number.
      EXPECT_EQ((*module.get_model()).get(), "FU-1 (rev B)");
      EXPECT_EQ((*module.get_manufacturer()).get(), "VADERE Tarnholm, Veland");
      EXPECT_EQ((*module.get_hardware_revision()).get(), "HW-3");
      EXPECT_EQ((*module.get_software_revision()).get(), "SW-4");
      EXPECT_EQ((*module.get_serial_number()).get(), "FSN-5");
    }
    // A complete set of readings logs nothing.
    EXPECT_EQ(log_lines(), "");
  }
}

TEST_F(SpectrometerMappingTest, FlashCountAndMargin) {
  // get_max_flashes answers 1000000000: the first two counts stay below it with a margin of 100,
  // the last two exceed it and give 99 and 92; the cycle count is copied until it no longer fits
  // 32 bits.
  const struct {
    std::uint64_t flashes;
    unsigned int cycles;
    double margin;
  } cases[] = {
      {123, 123u, 100.0},
      {999999999, 999999999u, 100.0},
      {1500000000, 1500000000u, 99.0},
      // Beyond 32 bits the count saturates.
      {8589934592ull, 4294967295u, 92.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flashes);
    use("3466");
    fake->flashes = c.flashes;
    build();
    EXPECT_EQ((*component("Flash-Bulb").get_service_information()->get_total_operation_cycles()).get(), c.cycles);
    EXPECT_EQ(component("Flash-Bulb").get_preventive_maintenance()->get_operation_cycles_margin().get(), c.margin);
  }
}

TEST_F(SpectrometerMappingTest, ShortFluorescenceListSetsWhatItHolds) {
  // Four entries set only what they hold (model and manufacturer from entries 0 and 1, hardware
  // revision from entry 3); one entry sets nothing.
  const struct {
    std::vector<std::string> info;
    std::optional<std::string> model, manufacturer, hardware, software, serial;
  } cases[] = {
      {{"FU-1", "rev B", "x", "HW-3"}, "FU-1 (rev B)", "VADERE Tarnholm, Veland", "HW-3", std::nullopt, std::nullopt},
      {{"FU-1"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // Turns an optional model variable into an optional string so an absent field compares equal to
  // nullopt.
  const auto text = [](auto optional) {
    return optional.has_value() ? std::optional<std::string>((*optional).get()) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.size());
    use("3461");
    fake->fluorescence = c.info;
    build();
    im::pattern::component::GeneralInformation module = component("Fluorescence-Module").get_general_information();
    EXPECT_EQ(text(module.get_model()), c.model);
    EXPECT_EQ(text(module.get_manufacturer()), c.manufacturer);
    EXPECT_EQ(text(module.get_hardware_revision()), c.hardware);
    EXPECT_EQ(text(module.get_software_revision()), c.software);
    EXPECT_EQ(text(module.get_serial_number()), c.serial);
    // Exactly one warning for a short list, and the tasks are still built.
    EXPECT_EQ(occurrences(log_lines(), "invalid fluorescence data received"), 1);
    EXPECT_TRUE(has_task("LampSelftest"));
    EXPECT_TRUE(has_task("WavelengthCalibration"));
  }
}

TEST_F(SpectrometerMappingTest, ClockCheckAtTheBuildOnly) {
  // The limit is 60 s either way: exactly 60 s ahead or behind raises nothing, while 61 s or 60 s
  // plus 1 ns raises one warning event.
  const struct {
    std::chrono::nanoseconds ahead;
    std::size_t events;
  } cases[] = {
      {std::chrono::seconds(61), 1}, {std::chrono::seconds(-61), 1},
      {std::chrono::seconds(60), 0}, {std::chrono::seconds(-60), 0},
      {std::chrono::seconds(60) + std::chrono::nanoseconds(1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead.count());
    use("3466");
    fake->date = clock->system_now() + c.ahead;
    build();
    // ASSERT stops the case before front() is read from a wrong event list.
    ASSERT_EQ(type_ids(), std::vector<std::string>(c.events, "346xFW.1"));
    if (c.events) {
      const im::event::Event& event = events.events.front();
      // A single Warn-priority event with subclass unspecific.
      EXPECT_EQ(event.priority, im::symbol_list::PRIORITY::Warn);
      EXPECT_EQ(event.message, "The time difference between the device and the system could affect functionality");
      EXPECT_EQ(event.subclass, "unspecific");
      EXPECT_EQ(event.kind, im::symbol_list::KIND::single);
      EXPECT_EQ(event.get_context(), im::AbsolutePath(device()->get_identity().value(),
                                                      im::pattern_type::DEVICE, im::Path("Time")));
    }
    // A later drift raises nothing.
    fake->date += std::chrono::hours(1);
    pass();
    EXPECT_EQ(events.events.size(), c.events);
  }
}

// The temperature control of the kinetic model, switched on and off; the other readings of a pass.
TEST_F(SpectrometerMappingTest, KineticTemperatureControl) {
  // Control on: the unit counts as manually running, Kinetic is On and is the only key function,
  // and the entry carries the PV and set point.
  build();
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::ManuallyRunning);
  EXPECT_EQ((*kinetic().get_state()).get(), im::symbol_list::STATE::On);
  EXPECT_EQ(kinetic().get_pv().get(), 36.5);
  EXPECT_EQ((*kinetic().get_sp()).get(), 37.0);
  EXPECT_EQ(key_functions(), std::vector<im::Path>{KINETIC});
  // The fake's -120 minutes, in milliseconds.
  EXPECT_EQ(utc_offset_ms(), -7200000);
  kx::gateway::RealTimeDataEntry& entry = real_time.entry("temperature");
  EXPECT_EQ(entry.state, std::optional<std::string>("On"));
  EXPECT_EQ(entry.set_point, std::optional<RealTimeValue>(37.0));
  EXPECT_EQ(entry.value, std::optional<RealTimeValue>(36.5));

  fake->temperature_control = false;
  fake->temperature = 30.0;
  // Cleared here so the check below shows that the pass itself flagged the changed state.
  entry.metadata_changed = false;
  // With control off the PV and set point keep 36.5 and 37.0 though the fake now reports 30.0, the
  // unit goes Idle and Kinetic leaves the key functions.
  pass();
  EXPECT_EQ(unit().get_unit_state().get(), UNIT_STATE::Idle);
  EXPECT_EQ((*kinetic().get_state()).get(), im::symbol_list::STATE::Off);
  EXPECT_EQ(kinetic().get_pv().get(), 36.5);
  EXPECT_EQ((*kinetic().get_sp()).get(), 37.0);
  EXPECT_EQ(key_functions(), std::vector<im::Path>{});
  EXPECT_EQ(entry.state, std::optional<std::string>("Off"));
  EXPECT_TRUE(entry.metadata_changed);
  EXPECT_EQ(entry.value, std::optional<RealTimeValue>(36.5));
}

// A reply of the wrong kind ends the pass: what it feeds and what the rest of the pass would have
// written is bad, never the last value marked good; a value that is not a number is bad on its
// own. One warning per quantity and cause; the next proper reply makes everything good again.
TEST_F(SpectrometerMappingTest, WhatAFaultedReplyKeepsFromThePassIsBadUntilAProperReply) {
  // A loaded method, so the method item has a good value to lose.
  fake->method = "M1";
  build();
  kx::gateway::RealTimeDataEntry& entry = real_time.entry("temperature");
  // The order the window below walks; a fault that ends the pass makes bad every item from its own
  // through calibration.
  const std::vector<std::string> items{"name",        "clock offset", "unit state", "control state",
                                       "set point",   "temperature",  "method",     "selftest",
                                       "calibration"};
  const auto qualities = [&] {
    std::map<std::string, QUALITY> now;
    now["name"] = device().get_name()->get_quality();
    now["clock offset"] = device().get_time().get_current_offset_utc().get_quality();
    now["unit state"] = unit().get_unit_state().get_quality();
    now["control state"] = kinetic().get_state()->get_quality();
    // The set point and temperature count as bad when the real-time entry has no value, else they
    // take the model's quality.
    now["set point"] = entry.set_point ? kinetic().get_sp()->get_quality() : QUALITY::bad;
    now["temperature"] = entry.value ? kinetic().get_pv().get_quality() : QUALITY::bad;
    now["method"] = active_program().get_name().get_quality();
    now["selftest"] = task("LampSelftest").get_calendar_last().get_quality();
    now["calibration"] = task("WavelengthCalibration").get_calendar_last().get_quality();
    return now;
  };
  const double nan = std::nan("");
  const struct {
    std::string name;
    std::function<void()> fault;
    /// The first and the last item the fault makes bad (in the order above).
    std::string first_bad;
    std::string last_bad;
    std::string warning;
  } cases[] = {
      {"name of the wrong kind", [&] { fake->wrong_kind = {"getUserDefinedName"}; }, "name", "calibration",
       "name: bad value from the spectrometer: received unexpected response from device (method: getUserDefinedName)"},
      {"offset of the wrong kind", [&] { fake->wrong_kind = {"getUTCOffsetMinutes"}; }, "clock offset", "calibration",
       "clock offset: bad value from the spectrometer: received unexpected response from device (method: "
       "getUTCOffsetMinutes)"},
      {"control of the wrong kind", [&] { fake->wrong_kind = {"isTemperatureControlActive"}; }, "unit state",
       "calibration", "temperature control: bad value from the spectrometer: received unexpected response from device "
                      "(method: isTemperatureControlActive)"},
      {"temperature of the wrong kind", [&] { fake->wrong_kind = {"getTemperature"}; }, "temperature", "calibration",
       "temperature: bad value from the spectrometer: received unexpected response from device (method: "
       "getTemperature)"},
      {"temperature not a number", [&] { fake->temperature = nan; }, "temperature", "temperature",
       "temperature: bad value from the spectrometer: not a finite number"},
      {"set point infinite", [&] { fake->set_point = HUGE_VAL; }, "set point", "set point",
       "temperature set point: bad value from the spectrometer: not a finite number"},
      {"method of the wrong kind", [&] { fake->wrong_kind = {"getLoadedMethod"}; }, "method", "calibration",
       "loaded method: bad value from the spectrometer: received unexpected response from device (method: "
       "getLoadedMethod)"},
      {"self-test date of the wrong kind", [&] { fake->wrong_kind = {"getSelftestDate"}; }, "selftest", "calibration",
       "self-tests: bad value from the spectrometer: received unexpected response from device (method: "
       "getSelftestDate)"},
      {"calibrations of the wrong kind", [&] { fake->wrong_kind = {"getCalibrationDate"}; }, "calibration",
       "calibration", "calibrations: bad value from the spectrometer: received unexpected response from device "
                      "(method: getCalibrationDate)"},
      // What older firmware lacks ends the pass too, with its own warning.
      {"method missing", [&] { fake->missing = {"getLoadedMethod"}; }, "method", "calibration",
       "method not supported by device firmware"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    log_lines();
    test.fault();
    // Two faulted passes, to show the warning comes once per quantity and cause, not once per
    // pass.
    pass();
    pass();
    const std::map<std::string, QUALITY> faulted = qualities();
    // inside turns on at first_bad and off after last_bad. Example: temperature of the wrong kind
    // makes temperature, method, selftest and calibration bad while name through set point stay
    // good; a NaN temperature makes only temperature bad.
    bool inside = false;
    for (const std::string& item : items) {
      inside = inside || item == test.first_bad;
      // The two entry-backed items are plain bad; the model variables keep their last value as
      // badLastKnownValue.
      const bool entry_only = item == "set point" || item == "temperature";
      EXPECT_EQ(faulted.at(item), inside ? (entry_only ? QUALITY::bad : QUALITY::badLastKnownValue) : QUALITY::good)
          << item;
      inside = inside && item != test.last_bad;
    }
    // The value stays as it was.
    EXPECT_EQ(kinetic().get_pv().get(), 36.5);
    const std::string log = log_lines();
    EXPECT_EQ(occurrences(log, test.warning), 1) << log;
    // Across both passes exactly one warning of either kind, so no second quantity is blamed.
    EXPECT_EQ(occurrences(log, "bad value from the spectrometer") + occurrences(log, "not supported"), 1) << log;

    fake->wrong_kind.clear();
    fake->missing.clear();
    fake->temperature = 30.0;
    fake->set_point = 37.0;
    // One proper pass is enough to make every item good and to write the new temperature 30.0.
    pass();
    for (const auto& [item, quality] : qualities()) {
      EXPECT_EQ(quality, QUALITY::good) << item << " after the fault";
    }
    EXPECT_EQ(kinetic().get_pv().get(), 30.0);
    EXPECT_EQ(entry.value, std::optional<RealTimeValue>(30.0));
    // Back to 36.5 and one more pass, so the next case's check of an unchanged PV of 36.5 holds.
    fake->temperature = 36.5;
    pass();
  }
}

TEST_F(SpectrometerMappingTest, CallsPerPass) {
  const struct {
    std::string type;
    bool control;
    int calls;
  } cases[] = {{"3463", true, 10}, {"3463", false, 8}, {"3461", true, 7}, {"3466", true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + (c.control ? " on" : " off"));
    use(c.type);
    fake->temperature_control = c.control;
    fake->selftests = {{"Lamp", Selftest(3)}, {"Optics", Selftest(3)}};
    build();
    const int before = fake->total_calls();
    pass();
    // One interval per self-test.
    EXPECT_EQ(fake->total_calls() - before, c.calls + 2);
    // Counted over the build and the pass together.
    EXPECT_EQ(fake->calls["getSerialNumber"], 2);
  }
}

// The loaded method between passes: the events, the active program and the key functions.
TEST_F(SpectrometerMappingTest, LoadedMethodTransitions) {
  use("3466");
  // Built with no method loaded: empty name, zero steps, no key function.
  build();
  EXPECT_EQ(mapping->loaded_method(), "");
  EXPECT_EQ(active_program().get_name().get(), "");
  EXPECT_EQ((*active_program().get_total_steps()).get(), 0);
  EXPECT_EQ(key_functions(), std::vector<im::Path>{});

  // A method loads with event 346xFW.2, the same name again raises nothing, a new name raises
  // another load, and an empty name raises 346xFW.3 naming the method it replaces; on this model
  // the active program is key while a method is loaded.
  const struct {
    std::string method;
    std::vector<std::string> raised;
    std::vector<im::Path> keys;
  } steps[] = {
      {"M1", {"346xFW.2|Method \"M1\" loaded"}, {ACTIVE_PROGRAM}},
      {"M1", {}, {ACTIVE_PROGRAM}},
      {"M2", {"346xFW.2|Method \"M2\" loaded"}, {ACTIVE_PROGRAM}},
      {"", {"346xFW.3|Method \"M2\" unloaded"}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method);
    events.events.clear();
    fake->method = step.method;
    pass();
    std::vector<std::string> raised;
    for (const auto& event : events.events) {
      raised.push_back(event.type_id + "|" + event.message);
      // Method events are Info, unlike the Warn of the clock check.
      EXPECT_EQ(event.priority, im::symbol_list::PRIORITY::Info);
      // Each event's context is the active program's name on the unit.
      EXPECT_EQ(event.get_context(), im::AbsolutePath(unit()->get_identity().value(), im::pattern_type::UNIT,
                                                      im::Path("Programming/ActiveProgram/Name")));
    }
    EXPECT_EQ(raised, step.raised);
    EXPECT_EQ(key_functions(), step.keys);
    EXPECT_EQ(active_program().get_name().get(), step.method);
    EXPECT_EQ((*active_program().get_total_steps()).get(), step.method.empty() ? 0 : 1);
    // An empty method marks the name badNotConnected rather than good.
    EXPECT_EQ(active_program().get_name().get_variable().get_quality(),
              step.method.empty() ? QUALITY::badNotConnected : QUALITY::good);
    // loaded_method() follows the last name read, empty when none.
    EXPECT_EQ(mapping->loaded_method(), step.method);
  }
}

// On the kinetic model the pass rewrites the key functions: a loaded method's path stays one pass.
TEST_F(SpectrometerMappingTest, KineticKeyFunctionsKeepTheActiveProgramOnePass) {
  // A method already loaded at build raises no event and does not become a key function.
  fake->method = "M0";
  build();
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(active_program().get_name().get(), "M0");
  EXPECT_EQ(key_functions(), std::vector<im::Path>{KINETIC});
  fake->method = "M1";
  pass();
  // After a change the active program joins Kinetic for one pass only, unlike the plain model,
  // where it stays key while a method is loaded.
  EXPECT_EQ(key_functions(), (std::vector<im::Path>{KINETIC, ACTIVE_PROGRAM}));
  pass();
  EXPECT_EQ(key_functions(), std::vector<im::Path>{KINETIC});
}

TEST_F(SpectrometerMappingTest, ActiveProgramPresentations) {
  im::pattern::unit::ActiveProgram program;
  // Clearing gives state Idle and zero steps, with every child badNotConnected.
  kx::gateway::clear_active_program(program);
  EXPECT_EQ(program.get_state().get(), im::symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  EXPECT_EQ((*program.get_total_steps()).get(), 0);
  const auto quality = [&](const std::string& child) {
    return program->get_variable(im::Path(child)).get_quality();
  };
  const std::vector<std::string> timing{"ProgramStartTime", "ProgramRuntime", "ProgramDuration", "StepRuntime",
                                        "StepDuration"};
  for (const std::string child : {"Name", "TotalSteps", "StepIndex"}) {
    EXPECT_EQ(quality(child), QUALITY::badNotConnected) << child;
  }
  for (const std::string& child : timing) {
    EXPECT_EQ(quality(child), QUALITY::badNotConnected) << child;
  }
  // Setting a name gives one step and makes the name, step count and step index good; the timing
  // children stay badNotConnected.
  kx::gateway::set_active_program(program, "M1");
  EXPECT_EQ(program.get_name().get(), "M1");
  EXPECT_EQ((*program.get_total_steps()).get(), 1);
  for (const std::string child : {"Name", "TotalSteps", "StepIndex"}) {
    EXPECT_EQ(quality(child), QUALITY::good) << child;
  }
  for (const std::string& child : timing) {
    EXPECT_EQ(quality(child), QUALITY::badNotConnected) << child;
  }
}

TEST_F(SpectrometerMappingTest, SelftestResultsAndIntervals) {
  // Codes 0 to 5 each map to a result, 4 and 5 to NoResult like 0; the table has exactly six
  // entries.
  const struct {
    int code;
    RECURRING_TASK_RESULT result;
  } codes[] = {{0, RECURRING_TASK_RESULT::NoResult}, {1, RECURRING_TASK_RESULT::InProgress},
               {2, RECURRING_TASK_RESULT::Failed},   {3, RECURRING_TASK_RESULT::Passed},
               {4, RECURRING_TASK_RESULT::NoResult}, {5, RECURRING_TASK_RESULT::NoResult}};
  use("3466");
  build();
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    fake->selftests = {{"Lamp", Selftest(c.code)}};
    pass();
    EXPECT_EQ((*task("LampSelftest").get_last_result()).get(), c.result);
  }
  EXPECT_EQ(kx::gateway::SELFTEST_TO_TASK_RESULT.size(), 6u);

  im::pattern::component::RecurringTask lamp = task("LampSelftest");
  EXPECT_EQ(lamp.get_item_name().get(), "Lamp selftest");
  EXPECT_TRUE(lamp.get_enabled().get());
  EXPECT_TRUE(lamp.get_calendar_enabled().get());
  // The fake's 168 hours in milliseconds: 168 × 3600000 = 604800000.
  EXPECT_EQ(lamp.get_calendar_interval().get(), im::Duration(604800000));
  EXPECT_EQ(lamp.get_calendar_last().get(), fake->selftest_date);
  im::pattern::component::RecurringTask wavelength = task("WavelengthCalibration");
  EXPECT_EQ(wavelength.get_item_name().get(), "Wavelength calibration");
  EXPECT_TRUE(wavelength.get_enabled().get());
  EXPECT_EQ(wavelength.get_calendar_last().get(), fake->calibrations.front().second);

  // A zero interval switches the task and its calendar off and writes an interval of 0.
  fake->selftest_interval = std::chrono::hours(0);
  pass();
  EXPECT_FALSE(lamp.get_enabled().get());
  EXPECT_FALSE(lamp.get_calendar_enabled().get());
  EXPECT_EQ(lamp.get_calendar_interval().get(), im::Duration(0));

  // An unknown code ends the pass once the schedule is written.
  fake->selftests = {{"Lamp", Selftest(6)}};
  fake->selftest_interval = std::chrono::hours(24);
  // Code 6 is not in the table, so the lookup throws std::out_of_range, yet the 24-hour interval
  // (86400000 ms) was written before.
  EXPECT_THROW(pass(), std::out_of_range);
  EXPECT_EQ(lamp.get_calendar_interval().get(), im::Duration(86400000));
}

// Names that cannot name a task, or whose task the build did not register, are skipped with one
// warning each; the other tasks are still kept up to date.
TEST_F(SpectrometerMappingTest, TasksOfImproperOrUnknownNamesAreSkipped) {
  use("3466");
  // "Lamp 2" cannot name a task and "Wave/length" contains a slash; the proper Lamp and Wavelength
  // entries are still applied, Lamp as Failed from code 2.
  fake->selftests = {{"Lamp 2", Selftest(3)}, {"Lamp", Selftest(2)}};
  fake->calibrations = {{"Wave/length", fake->selftest_date}, {"Wavelength", fake->selftest_date}};
  build();
  // Filter appears only after the build, so no task was registered for it.
  fake->selftests.emplace_back("Filter", Selftest(3));
  // Three passes, yet each ignored name is warned about once.
  for (int i = 0; i < 3; ++i) {
    pass();
  }
  const std::string lines = log_lines();
  EXPECT_EQ(occurrences(lines, "ignoring selftest 'Lamp 2'"), 1) << lines;
  EXPECT_EQ(occurrences(lines, "ignoring calibration 'Wave/length'"), 1) << lines;
  EXPECT_EQ(occurrences(lines, "ignoring selftest 'Filter'"), 1) << lines;
  EXPECT_EQ((*task("LampSelftest").get_last_result()).get(), RECURRING_TASK_RESULT::Failed);
  EXPECT_EQ(task("WavelengthCalibration").get_item_name().get(), "Wavelength calibration");
  // A name first seen in a pass never creates a task.
  EXPECT_FALSE(has_task("FilterSelftest"));
}

// Firmware without one of the optional methods: one warning, the rest of its block undone, the
// build and the passes go on.
TEST_F(SpectrometerMappingTest, MissingMethodsLeaveTheirBlockUndone) {
  // Per case: whether programming, flash service data and tasks were built, whether the offset was
  // read, and whether a Lamp result was written by the passes.
  const struct {
    std::string type;
    std::set<std::string> missing;
    bool programming, flash_data, tasks, offset, tasks_updated;
  } cases[] = {
      {"3466", {"getLoadedMethod"}, false, true, true, true, false},
      {"3466", {"getFlashCount"}, true, false, false, true, false},
      {"3466", {"getUTCOffsetMinutes"}, true, true, true, false, false},
      {"3466", {"getSelftestDate"}, true, true, true, true, false},
      {"3466", {"getSelftestInterval"}, true, true, true, true, false},
      {"3463", {"isTemperatureControlActive"}, true, true, true, true, false},
      {"3466", {"getCalibrationDate"}, true, true, true, true, true},
      // Two methods missing: still one warning.
      {"3466", {"getLoadedMethod", "getUTCOffsetMinutes"}, false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.missing.begin());
    use(c.type);
    fake->missing = c.missing;
    build();
    for (int i = 0; i < 3; ++i) {
      pass();
    }
    // A missing getLoadedMethod leaves the unit without programming.
    EXPECT_EQ(unit().get_programming().has_value(), c.programming);
    // A missing getFlashCount leaves the flash bulb without service data and the device without
    // tasks.
    EXPECT_EQ(component("Flash-Bulb").get_service_information().has_value(), c.flash_data);
    EXPECT_EQ(has_task("LampSelftest"), c.tasks);
    EXPECT_EQ(has_task("WavelengthCalibration"), c.tasks && !c.missing.count("getCalibrationDate"));
    // An offset that was never read stays 0.
    EXPECT_EQ(utc_offset_ms(), c.offset ? -7200000 : 0);
    // Only with getCalibrationDate missing does a pass go on to write the Lamp result; every other
    // missing method leaves it unset.
    EXPECT_EQ(c.tasks && task("LampSelftest").get_last_result().has_value(), c.tasks_updated);
    EXPECT_EQ(activations, 1);
    // One warning across the build and three passes, even with two methods missing.
    EXPECT_EQ(occurrences(log_lines(), "method not supported by device firmware"), 1);
  }
}

TEST_F(SpectrometerMappingTest, KineticModelWithoutItsFunctionEndsThePass) {
  // On the kinetic model a missing flash count makes build throw PathNotFoundException rather than
  // go on.
  fake->missing = {"getFlashCount"};
  EXPECT_THROW(build(), im::PathNotFoundException);
}

// A name written into the model goes to the instrument; the pass copies the instrument's name.
TEST_F(SpectrometerMappingTest, NicknameListenerAndNameFollowing) {
  use("3466");
  build();
  reported.clear();
  // A refused write is still sent but not reported; a name the instrument already holds is not
  // sent; a missing or wrong-kind setUserDefinedName throws in the fake before recording, so
  // nothing shows as sent.
  const struct {
    std::string instrument;
    std::string written;
    bool accepts;
    bool missing;
    std::vector<std::string> sent;
    std::vector<std::string> reported;
    std::string log;
    /// setUserDefinedName answers a value of the wrong kind.
    bool wrong_kind = false;
  } cases[] = {
      {"Reader 1", "Reader 2", true, false, {"Reader 2"}, {"Reader 2"}, "nickname Reader 2 successfully stored on device"},
      {"Reader 1", "Reader 3", false, false, {"Reader 3"}, {}, "failed to write nickname to device"},
      // The instrument holds the name already.
      {"Reader 5", "Reader 5", true, false, {}, {}, ""},
      {"Reader 1", "Reader 4", true, true, {}, {},
       "writing nickname Reader 4 to device not possible. Please make sure you are using the latest firmware for "
       "your device."},
      {"Reader 1", "Reader 6", true, false, {}, {}, "failed to write nickname to device", true},
  };
  // Debug level, so lines logged at debug reach log_text too.
  logger->set_level(spdlog::level::debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    fake->nickname = c.instrument;
    fake->accepts_nickname = c.accepts;
    fake->written_nicknames.clear();
    fake->missing = c.missing ? std::set<std::string>{"setUserDefinedName"} : std::set<std::string>{};
    fake->wrong_kind = c.wrong_kind ? std::set<std::string>{"setUserDefinedName"} : std::set<std::string>{};
    (*unit().get_name()).set(c.written);
    EXPECT_EQ(fake->written_nicknames, c.sent);
    EXPECT_EQ(reported, c.reported);
    const std::string lines = log_lines();
    if (!c.log.empty()) {
      EXPECT_EQ(occurrences(lines, c.log), 1) << lines;
    }
    // Only the missing method gives the firmware warning; a wrong-kind reply logs the write
    // failure instead.
    EXPECT_EQ(occurrences(lines, "method not supported by device firmware"), c.missing ? 1 : 0);
    // The model keeps the written name even when the instrument refused it, until the next pass.
    EXPECT_EQ((*unit().get_name()).get(), c.written);

    // The next pass puts the instrument's name everywhere without writing it back.
    fake->written_nicknames.clear();
    reported.clear();
    pass();
    for (auto name : {*device().get_name(), *unit().get_name(), *system.get_name()}) {
      EXPECT_EQ(name.get(), fake->nickname);
    }
    // The instrument's name is reported once through the mapping's callback.
    EXPECT_EQ(reported, std::vector<std::string>{fake->nickname});
    // The pass only copies the name; it never writes it back.
    EXPECT_TRUE(fake->written_nicknames.empty());
    reported.clear();
  }
}

}  // namespace

// The spectrometer's model: device, modules, unit, temperature function and tasks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/information_model/tool/key_functions.hpp"
#include "spectrometer_mapping.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace spectrometer = device::spectrometer;
using im::pattern::component::Component;
using im::pattern::component::Device;
using im::pattern::unit::Unit;
using im::symbol_list::QUALITY;
using im::symbol_list::RECURRING_TASK_RESULT;

// Codes 0, 4 and 5 all become NoResult. The self-tests step looks codes up with at(), so a code
// outside 0 to 5 throws std::out_of_range there.
const std::map<spectrometer::ISpectrometer::SelftestResult, RECURRING_TASK_RESULT> SELFTEST_TO_TASK_RESULT{
    {spectrometer::ISpectrometer::SelftestResult(0), RECURRING_TASK_RESULT::NoResult},
    {spectrometer::ISpectrometer::SelftestResult(1), RECURRING_TASK_RESULT::InProgress},
    {spectrometer::ISpectrometer::SelftestResult(2), RECURRING_TASK_RESULT::Failed},
    {spectrometer::ISpectrometer::SelftestResult(3), RECURRING_TASK_RESULT::Passed},
    {spectrometer::ISpectrometer::SelftestResult(4), RECURRING_TASK_RESULT::NoResult},
    {spectrometer::ISpectrometer::SelftestResult(5), RECURRING_TASK_RESULT::NoResult},
};

const std::string SPECTROMETER_UNIT_CLASS = std::string(UNIT_CLASS_BASE) + "/unitclass/spectrometer";

namespace {

// The engineering unit shared by the kinetic function's values and the "temperature" real-time
// entry.
const std::string SPECTROMETER_DEGREES = "\xC2\xB0" "C";
// The event catalog id. build appends " kinetic" to it when the instrument reports a kinetic
// model.
const std::string SPECTROMETER_CATALOG = "Spectrometer";
const std::string SPECTROMETER_CATALOG_VERSION = "0.0.1";
// One key serves both the put of the bulb and the later get_component lookup that fills in its
// flash data.
const im::Name FLASH_BULB("Flash-Bulb");

// Modules get only a display name and the component pattern type, with no identity.
Component module_named(const std::string& item_name) {
  return Component(item_name, im::pattern_type::COMPONENT, std::nullopt);
}

/// The Name variable made writable and watched by the listener.
void watch_name(im::pattern::Var<std::string> name, const std::string& listener_name,
                const im::pattern::Var<std::string>::Listener& listener) {
  // Writable so a client can write a name. Each change then runs the listener stored under
  // listener_name.
  name.set_writable(true);
  name.insert_on_changed(listener_name, listener);
}

}  // namespace

// get_or_create builds the optional timing and step variables, so their quality can be marked even
// on a unit that never had them. keep_active_program expects exactly this presentation whenever
// loaded is empty.
void clear_active_program(im::pattern::unit::ActiveProgram& program) {
  program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  program.set_name("");
  program.get_name().set_quality(QUALITY::badNotConnected);
  program.get_program_start_time().set_quality(QUALITY::badNotConnected);
  program.get_program_runtime().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_program_duration().get_or_create().set_quality(QUALITY::badNotConnected);
  // TotalSteps holds 0, yet its quality is badNotConnected like the other readings.
  program.set_total_steps(0);
  program.get_total_steps().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_step_index().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_step_runtime().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_step_duration().get_or_create().set_quality(QUALITY::badNotConnected);
}

// Start time, runtime and the durations are left as they were. Only the name, step index and total
// steps are marked good, and keep_active_program re-marks those same fields.
void set_active_program(im::pattern::unit::ActiveProgram& program, const std::string& method) {
  program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  program.set_name(method);
  program.get_name().set_quality(QUALITY::good);
  program.get_step_index().get_or_create().set_quality(QUALITY::good);
  program.set_total_steps(1);
  program.get_total_steps().get_or_create().set_quality(QUALITY::good);
}

// Only a reference to the instrument is kept, so the instrument must outlive the mapping.
SpectrometerMapping::SpectrometerMapping(spectrometer::ISpectrometer& spectrometer,
                                         std::shared_ptr<spdlog::logger> logger,
                                         std::shared_ptr<utils::Clock> gateway_clock,
                                         std::function<void(const std::string&)> reported)
    : device(spectrometer),
      log(std::move(logger)),
      clock(std::move(gateway_clock)),
      nickname_reported(std::move(reported)) {}

// exchange(true) lets exactly one caller see false, even when the writer thread's
// on_update_nickname races with a pass. Only that first caller logs.
void SpectrometerMapping::warn_unsupported_method() {
  if (!unsupported_method_reported.exchange(true)) {
    log->warn("method not supported by device firmware");
  }
}

std::optional<im::Name> SpectrometerMapping::task_name(Device& spectrometer_device, const std::string& kind,
                                                       const std::string& name, const std::string& suffix,
                                                       bool registered) {
  // For example, a test "Lamp" with the suffix "Selftest" gives "LampSelftest".
  const std::string text = name + suffix;
  // In the build (registered false), the text only has to be a valid Name. In the passes (true),
  // it must also name a VENDOR recurring task, so a test the instrument first reports after the
  // build is ignored.
  if (im::Name::verify(text) && (!registered || spectrometer_device.has_recurring_task(im::Name(text), Device::VENDOR))) {
    return im::Name(text);
  }
  // emplace reports true only the first time a (kind, name) pair is seen. Entries are never
  // removed, so each pair is warned about once for the mapping's life.
  if (ignored.emplace(kind, name).second) {
    log->warn("ignoring {} '{}'", kind, name);
  }
  return std::nullopt;
}

void SpectrometerMapping::build(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                                const PersistenceActivation& activate_persistence) {
  // These reads are outside any try block. A failure among them leaves build before the model is
  // touched. The gateway clock is read right after the instrument's date, so the clock check
  // compares two near-simultaneous readings.
  const std::string serial_number = device.get_serial_number();
  const std::string name = device.get_device_name();
  const std::string nick = device.get_nickname();
  const spectrometer::TimePoint instrument_clock = device.get_date();
  const std::chrono::system_clock::time_point gateway_clock = clock->system_now();
  const auto listener = [this](const im::pattern::Var<std::string>& variable, const std::string& previous) {
    on_update_nickname(variable, previous);
  };

  // The device is keyed by the serial number, the same key pass uses to find it again.
  Device spectrometer_device = system.get_devices().get_or_create().put_device(
      im::Name(serial_number), Device(name + " device", serial_number, ""), im::NO_EXPLICIT_ORDER);
  spectrometer_device.set_name(nick);
  // Writes from pass also reach this listener when the name differs. on_update_nickname then finds
  // the instrument already holding that name and returns.
  watch_name(spectrometer_device.get_name().get_or_create(), "_OnUpdateDeviceNickname", listener);
  im::pattern::component::GeneralInformation general = spectrometer_device.get_general_information();
  general.set_model(name);
  general.set_manufacturer(std::string("Korvalune"));
  general.set_type_id(device.get_device_type());
  general.set_serial_number(serial_number);
  general.set_software_revision(device.get_software_version());
  create_empty_contacts(spectrometer_device, DEVICE_CONTACTS);
  create_empty_device_details(spectrometer_device);

  // A clock difference beyond CLOCK_TOLERANCE adds its event here, during the build.
  check_clock(instrument_clock, gateway_clock, spectrometer_device, events);

  // Each module is put first and its revision read after.
  im::pattern::component::Components components = spectrometer_device.get_components().get_or_create();
  components.put_component(im::Name("Mainboard"), module_named("Mainboard"))
      .get_general_information()
      .set_hardware_revision(device.get_mainboard_pcbaid());
  components.put_component(im::Name("IXU5M87-Module"), module_named("IXU5M87 Module"))
      .get_general_information()
      .set_hardware_revision(device.get_ixu_pcbaid());
  components.put_component(im::Name("LIS-Module"), module_named("LIS Module"))
      .get_general_information()
      .set_hardware_revision(device.get_lis_pcbaid());
  // The bulb has no revision to read. Its service and maintenance data come from the flash count
  // further down.
  components.put_component(FLASH_BULB, module_named("Flash Bulb"));

  // The unit uses the same serial-number key as the device, so pass can find both from serial.
  Unit unit = system.get_units().get_or_create().put_unit(im::Name(serial_number),
                                                          Unit(name + " unit", serial_number, ""));
  unit.set_name(nick);
  watch_name(unit.get_name().get_or_create(), "_OnUpdateUnitNickname", listener);
  unit.set_unit_state(im::symbol_list::UNIT_STATE::Idle);
  unit.get_general().set_classes({SPECTROMETER_UNIT_CLASS});

  // Each try block wraps calls that older firmware may lack. A connection failure warns once and
  // skips only the rest of its own block, and the build carries on. loaded is set only after a
  // successful read.
  try {
    const std::string method = device.get_loaded_method();
    loaded = method;
    im::pattern::unit::ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
    // An empty method name means nothing is loaded. In that case the active program is presented
    // as cleared and no key function is added.
    if (loaded.empty()) {
      clear_active_program(program);
    } else {
      set_active_program(program, loaded);
      im::tool::insert_active_program_to_key_functions(unit);
    }
  } catch (const spectrometer::SpectrometerConnectionException&) {
    warn_unsupported_method();
  }

  std::string catalog = SPECTROMETER_CATALOG;
  // If is_kinetic fails, the plain catalog id is used for both device and unit.
  try {
    if (device.is_kinetic()) {
      catalog += " kinetic";
    }
  } catch (const spectrometer::SpectrometerConnectionException&) {
    warn_unsupported_method();
  }
  spectrometer_device.get_event_catalog().get_or_create().set_id_and_version(catalog, SPECTROMETER_CATALOG_VERSION);
  unit.get_event_catalog().get_or_create().set_id_and_version(catalog, SPECTROMETER_CATALOG_VERSION);

  // Everything from here to the task registration shares one try block. A connection failure at
  // any call skips the bulb data still unwritten, the temperature function, the fluorescence
  // module and the remaining task registrations.
  try {
    const std::uint64_t flashes = device.get_flash_count();
    // get_component finds the bulb put above under FLASH_BULB.
    Component flash_bulb = components.get_component(FLASH_BULB);
    // A count beyond 32 bits saturates instead of wrapping to a small one.
    flash_bulb.get_service_information().get_or_create().set_total_operation_cycles(
        static_cast<unsigned int>(std::min<std::uint64_t>(flashes, std::numeric_limits<std::uint32_t>::max())));
    flash_bulb.get_preventive_maintenance().get_or_create().set_operation_cycles_margin(
        100.0 - static_cast<double>(flashes / device.get_max_flashes()));
    // Only a kinetic instrument gets the Kinetic function. pass later picks update_temperature or
    // check_not_kinetic depending on whether that function exists.
    if (device.is_kinetic()) {
      build_temperature_function(unit, real_time);
    }
    if (device.is_fluorescence()) {
      build_fluorescence_module(spectrometer_device);
    }
    // The names are kept in selftest_tasks. The first pass's failure path can then mark these
    // tasks before its self-tests step has written any of them. The result itself is read only in
    // the passes.
    for (const auto& [test, result] : device.get_selftest_result()) {
      if (const auto task = task_name(spectrometer_device, "selftest", test, "Selftest", false)) {
        spectrometer_device.register_recurring_task(task->as_string(), Device::VENDOR);
        selftest_tasks.push_back(*task);
      }
    }
    // The date is not used here; the passes write it as the task's last calendar run.
    for (const auto& [calibration, date] : device.get_calibration_date()) {
      if (const auto task = task_name(spectrometer_device, "calibration", calibration, "Calibration", false)) {
        spectrometer_device.register_recurring_task(task->as_string(), Device::VENDOR);
        calibration_tasks.push_back(*task);
      }
    }
  } catch (const spectrometer::SpectrometerConnectionException&) {
    warn_unsupported_method();
  }

  // Device and unit point at each other through their absolute paths.
  unit.set_associated_devices({spectrometer_device->get_absolute_path()});
  spectrometer_device.set_associated_units({unit->get_absolute_path()});

  // The first pass fills in values before finish_model activates persistence and the model's logic
  // and events.
  pass(system, events, real_time);
  finish_model(system, events, activate_persistence, false);
}

void SpectrometerMapping::build_temperature_function(Unit& unit, RealTimeData& real_time) {
  // The range is read first. If that read fails, neither the function nor the real-time entry is
  // created.
  const std::pair<double, double> range = device.get_temperature_range();
  // update_temperature binds to this entry by the name "temperature".
  real_time.add("temperature", "Tempertaure", ValueType::FLOAT, SPECTROMETER_DEGREES, 2);
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  // The name "Kinetic" must match what pass checks with has_function and what update_temperature
  // looks up.
  im::pattern::unit::ControlFunction<double> kinetic(
      functions
          .put_function(im::Name("Kinetic"), im::pattern::unit::ControlFunction<double>("Temperature"))
          .get_domain());
  im::pattern::Var<double> pv = kinetic.get_pv();
  pv.set_engineering_unit(SPECTROMETER_DEGREES);
  pv.set_range(range);
  im::pattern::Var<double> sp = kinetic.get_sp().get_or_create();
  sp.set_engineering_unit(SPECTROMETER_DEGREES);
  sp.set_range(range);
  kinetic.get_sps_recently_used().get_or_create().set_engineering_unit(SPECTROMETER_DEGREES);
  // The same relative path is set as the unit's key function whenever a pass reads both set point
  // and temperature.
  unit.get_general().set_installed_functions({im::Path("../Functions/Kinetic")});
}

// The module is put before its info is read. If get_fluorescence_info throws, the module stays in
// the model without details.
void SpectrometerMapping::build_fluorescence_module(Device& spectrometer_device) {
  Component module = spectrometer_device.get_components().get_or_create().put_component(
      im::Name("Fluorescence-Module"), module_named("Fluorescence Module"));
  const std::vector<std::string> info = device.get_fluorescence_info();
  im::pattern::component::GeneralInformation general = module.get_general_information();
  // Fields are set in order up to the first missing index, and index 2 is never read. For example,
  // with four entries the model, manufacturer and hardware revision are set. at(4) then throws, so
  // the software revision and serial number stay unset and the warning is logged.
  try {
    general.set_model(info.at(0) + " (" + info.at(1) + ")");
    general.set_manufacturer(std::string("VADERE Tarnholm, Veland"));
    general.set_hardware_revision(info.at(3));
    general.set_software_revision(info.at(4));
    general.set_serial_number(info.at(5));
  } catch (const std::out_of_range&) {
    log->warn("invalid fluorescence data received");
  }
}

}  // namespace kx::gateway

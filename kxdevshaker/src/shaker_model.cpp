/*
 * Builds the shaker's information model once, before polling starts. A fixed table of five rows
 * drives the unit: each row adds a real-time entry and a control function with its PV, an optional
 * SP and recently-used set points. The polling pass later finds the function by the row's name and
 * the entry by its key. The device gets two board components carrying the software revisions, the
 * unit its classes and installed and key functions, and the ActiveProgram a reset; the mapping's
 * program state is cleared and one poll runs before finish_model.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/utility/list_variable.hpp"
#include "shaker_mapping.hpp"

namespace kx::gateway {

namespace im = information_model;

namespace {

using ShakerRange = std::pair<double, double>;

/// One function of the shaker's unit and its real-time entry.
struct ShakerFunction {
  // The function's name in the unit's Functions; the polling pass looks the function up by the
  // same name, so the two must match.
  const char* name;
  const char* item_name;
  // Key of the real-time entry; the polling pass fetches the entry with the same key.
  const char* key;
  const char* entry_name;
  // Unit of the real-time entry, which can differ from the PV's, as in the relative humidity row.
  std::string entry_unit;
  std::string pv_unit;
  ShakerRange pv_range;
  /// Empty: no "SP".
  std::optional<std::string> sp_unit;
  // Read only when sp_unit is set; rows without a set point carry {0, 0}.
  ShakerRange sp_range;
  // Fractional digits set on both the PV and the SP; none leaves them as created.
  std::optional<int> digits;
  // Creates the recently-used set points with the SP's unit, so a row with it set must also have
  // sp_unit, which build dereferences.
  bool recently_used;
};

// Unit of the temperature row's entry, PV and SP.
const std::string SHAKER_DEGREES = "\xC2\xB0" "C";

const std::vector<ShakerFunction>& shaker_functions() {
  // Built once, on the first call, as a function-local static; the row order is the order of
  // creation and of the installed and key function lists.
  static const std::vector<ShakerFunction> table = {
      {"Agitation", "Speed", "agitation", "Agitation", "rpm", "rpm", {0.0, 500.0}, "rpm", {25.0, 400.0},
       std::nullopt, true},
      {"Temperature", "Temperature", "temperature", "Temperature", SHAKER_DEGREES, SHAKER_DEGREES, {0.0, 100.0},
       SHAKER_DEGREES, {4.0, 80.0}, 1, true},
      {"RelativeHumidity", "Relative Humidity", "rh", "Relative Humidity", "%", "%rH", {0.0, 100.0}, std::nullopt,
       {0.0, 0.0}, std::nullopt, false},
      {"PhotosyntheticLight", "Photosynthetic Light", "photosynthetic_light", "Photosynthetic Light", "%", "%",
       {0.0, 100.0}, "%", {0.0, 100.0}, std::nullopt, false},
      {"UVLight", "UV Light", "uv_light", "UV Light", "%", "%", {0.0, 100.0}, "%", {0.0, 100.0}, std::nullopt, false},
  };
  return table;
}

const std::string SHAKER_EVENT_CATALOG = "Tavrino 4x";

}  // namespace

// A null clock becomes the real clock and a null logger the default one; writer is declared after
// log, so it is built with the chosen logger and never with a null one.
ShakerMapping::ShakerMapping(device::shaker::ShakerDevice& shaker, std::string serial, std::string type_id,
                             std::string name, std::shared_ptr<utils::Clock> time,
                             std::shared_ptr<spdlog::logger> logger)
    : device(shaker),
      serial_number(std::move(serial)),
      type(std::move(type_id)),
      type_name(std::move(name)),
      clock(time ? std::move(time) : utils::Clock::real()),
      log(logger ? std::move(logger) : spdlog::default_logger()),
      writer(log, "shaker") {}

void ShakerMapping::build(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                          const PersistenceActivation& activate_persistence,
                          const std::function<void()>& first_poll) {
  // Read once for the build: the first text is the device's version and the display board's
  // revision, the second the controller board's.
  const device::shaker::TextPair version = device.getSoftwareVersion();
  DeviceSkeleton skeleton =
      build_device_skeleton(system, {serial_number, type_name, type, version.first, std::nullopt, SHAKER_EVENT_CATALOG});
  // The boards carry the software revisions, the device none.
  skeleton.device.get_general_information().set_software_revision(std::nullopt);
  im::pattern::component::Components components = skeleton.device.get_components().get_or_create();
  // Adds a component under name with its item name and sets the software revision on the component
  // put_component returns.
  const auto board = [&](const char* name, const char* item_name, const std::string& revision) {
    components
        .put_component(im::Name(name),
                       im::pattern::component::Component(item_name, im::pattern_type::COMPONENT, std::nullopt))
        .get_general_information()
        .set_software_revision(revision);
  };
  board("DisplayPCB", "Display", version.first);
  board("ControlPCB", "Controller Board", version.second);

  im::pattern::unit::Unit& unit = skeleton.unit;
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  std::vector<im::Path> paths;
  im::pattern::unit::General general = unit.get_general();
  // For each table row: its real-time entry, its function with PV and, when the row has one, SP,
  // and the function's path from General.
  for (const ShakerFunction& row : shaker_functions()) {
    real_time.add(row.key, row.entry_name, ValueType::FLOAT, row.entry_unit, 1);
    im::pattern::unit::ControlFunction<double> function =
        functions.put_typed_function(im::Name(row.name), im::pattern::unit::make_function_with_value(row.item_name));
    im::pattern::Var<double> pv = function.get_pv();
    pv.set_engineering_unit(row.pv_unit);
    pv.set_range(row.pv_range);
    if (row.digits) {
      pv.set_fractional_digits(row.digits);
    }
    if (row.sp_unit) {
      im::pattern::Var<double> sp = function.get_sp().get_or_create();
      sp.set_engineering_unit(*row.sp_unit);
      sp.set_range(row.sp_range);
      if (row.digits) {
        sp.set_fractional_digits(row.digits);
      }
    }
    if (row.recently_used) {
      function.get_sps_recently_used().get_or_create().set_engineering_unit(*row.sp_unit);
    }
    // Paths relative to General, appended below to both the installed and the key functions.
    paths.push_back(general->get_relative_path_to(*function));
  }
  // Reset so a new model starts Idle, with name, start time, runtimes, durations and steps marked
  // bad-not-connected until a profile is taken up.
  im::pattern::unit::ActiveProgram active = unit.get_programming().get_or_create().get_active_program();
  reset_active_program(active);
  general.set_classes({std::string(UNIT_CLASS_BASE) + "/unitclass/shaker/closed",
                       std::string(UNIT_CLASS_BASE) + "/unitclass/shaker/closed/incubated",
                       std::string(UNIT_CLASS_BASE) + "/unitclass/shaker/closed/incubated/refrigerated"});
  for (const im::Path& path : paths) {
    // Every function is both installed and key; the polling pass adds or removes the active
    // program from the key functions according to the unit state.
    im::append(general.get_installed_functions(), path);
    im::append(general.get_key_functions(), path);
  }

  // A new model starts without a profile (a running one is taken up as it is found) and with
  // nothing read into it.
  program_state = im::symbol_list::ACTIVE_PROGRAM_STATE::Idle;
  // Lets the first follow_program take up a profile it finds paused, marking it ManuallyPaused.
  program_followed = false;
  writer.restart();
  // first_poll is the service's running task, so the model gets one pass of values before
  // finish_model; that pass relies on the program state and the writer being reset just above.
  first_poll();
  finish_model(system, events, activate_persistence, true);
}

}  // namespace kx::gateway

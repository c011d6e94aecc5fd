// The devices and units of the cyclers.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cycler_mapping.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/pattern/component/components.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/recurring_task.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/component/time.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/information_model/tool/key_functions.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/list_variable.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace symbol_list = im::symbol_list;
using im::pattern::component::Device;
using im::pattern::unit::Unit;

// Every unit's class starts from this path; build_unit appends CYCLER_MASTER_SUFFIX when the
// cycler's device type is listed in device::cycler::MODELS.
const std::string CYCLER_UNIT_CLASS = std::string(UNIT_CLASS_BASE) + "/unitclass/thermocycler";
const std::string CYCLER_MASTER_SUFFIX = "/master";

namespace {

// The same catalog id and version are set on each unit's and each device's event catalog in
// build_unit and build_device.
const std::string EVENT_CATALOG = "Daventor ostrel";
const std::string EVENT_CATALOG_VERSION = "0.0.1";

}  // namespace

// A null clock falls back to utils::Clock::real(), so clock is never null when the nickname
// retries or program timing use it.
CyclerMapping::CyclerMapping(device::cycler::ICycler& device, std::string master,
                             std::shared_ptr<spdlog::logger> log, std::shared_ptr<utils::Clock> clock)
    : device(device),
      log(std::move(log)),
      clock(clock ? std::move(clock) : utils::Clock::real()),
      master(std::move(master)) {
  // The first model is built from this filtered list, and reconcile_cyclers later compares every
  // new device list against it.
  remembered = proper_cyclers(device.get_cycler_list());
  // The device's current errors start as known. Power-failure errors that
  // is_recent_power_failure_error judges recent, against the device's own date rather than the
  // host clock, are dropped here with the erase-remove idiom, so they are not counted among known.
  known = device.get_error_list();
  const device::cycler::TimePoint now = device.get_date();
  known.erase(std::remove_if(known.begin(), known.end(),
                             [&](const device::cycler::CyclerError& error) {
                               return is_recent_power_failure_error(now, error);
                             }),
              known.end());
}

// Keeps only entries whose identifier passes is_proper_serial_number. warned_identifiers outlives
// the call, so each bad identifier is warned about once per object even though reconcile_cyclers
// filters the list on every pass. Dumping through JSON quotes and escapes the identifier, so
// control characters show in the log.
device::cycler::CyclerList CyclerMapping::proper_cyclers(const device::cycler::CyclerList& list) {
  device::cycler::CyclerList proper;
  for (const auto& [identifier, blocks] : list) {
    if (is_proper_serial_number(identifier)) {
      proper.emplace(identifier, blocks);
    } else if (warned_identifiers.insert(identifier).second) {
      log->warn("ignoring cycler with invalid identifier {}", nlohmann::json(identifier).dump());
    }
  }
  return proper;
}

// activate_persistence is stored first because reconcile_cyclers later calls finish_model only
// when it is set. The model is built from remembered, one running_pass polls it (running then),
// and finish_model runs last with false.
void CyclerMapping::build(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                          const PersistenceActivation& activate, const std::function<void()>& then) {
  activate_persistence = activate;
  build_model(system, real_time, remembered);
  running_pass(system, events, real_time, then);
  finish_model(system, events, activate_persistence, false);
}

// A suffix is given only to cyclers with exactly two blocks. Block 0 gets " Block 64" and any
// other block " Block 32"; one or three blocks give "". It reads the device's list on each call,
// not remembered.
std::string CyclerMapping::block_suffix(const std::string& cycler, int block) {
  if (device.get_cycler_list().at(cycler).size() != 2) {
    return "";
  }
  return block == 0 ? " Block 64" : " Block 32";
}

// Units are built before their device so their paths can be passed to build_device. Each unit then
// gets the device's path as its associated device, which links both sides. Unit names follow
// cycler + "_" + block, e.g. "X1_0".
void CyclerMapping::build_model(im::pattern::System& system, RealTimeData& real_time,
                                const device::cycler::CyclerList& list) {
  for (const auto& [cycler, blocks] : list) {
    std::vector<im::AbsolutePath> unit_paths;
    for (const int block : blocks) {
      unit_paths.push_back(build_unit(system, real_time, cycler, block)->get_absolute_path());
    }
    Device cycler_device = build_device(system, cycler, unit_paths);
    im::pattern::unit::Units units = system.get_units().get_or_create();
    for (const int block : blocks) {
      units.get_unit(im::Name(cycler + "_" + std::to_string(block)))
          .get_associated_devices()
          .set({cycler_device->get_absolute_path()});
    }
  }
}

// For cycler "X1" and block 1 the key is "X1_1" and the unit's name is the nickname plus
// block_suffix. The name is made writable, and its change handler passes edits to
// on_update_unit_nickname. The handler holds this, so it relies on the mapping staying alive as
// long as the model.
Unit CyclerMapping::build_unit(im::pattern::System& system, RealTimeData& real_time, const std::string& cycler,
                               int block) {
  const std::string block_text = std::to_string(block);
  const std::string key = cycler + "_" + block_text;
  im::pattern::unit::Units units = system.get_units().get_or_create();
  Unit unit = units.put_unit(im::Name(key), Unit(key + " unit", cycler, block_text));

  const std::string nickname = device.get_nickname(cycler);
  unit.set_name(nickname + block_suffix(cycler, block));
  im::pattern::Var<std::string> name = unit.get_name().get_or_create();
  name.set_writable(true);
  name.insert_on_changed("_OnUpdateUnitNickname",
                         [this, view = im::pattern::System(system), key](const im::pattern::Var<std::string>& variable,
                                                                          const std::string& previous) {
                           on_update_unit_nickname(view, key, variable.get(), previous);
                         });
  unit.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Unsupported);
  (void)unit.get_programming().get_or_create().get_active_program();
  im::tool::insert_active_program_to_key_functions(unit);

  im::pattern::unit::General general = unit.get_general();
  std::string unit_class = CYCLER_UNIT_CLASS;
  const std::string type = device.get_device_type(cycler);
  if (std::find(device::cycler::MODELS.begin(), device::cycler::MODELS.end(), type) !=
      device::cycler::MODELS.end()) {
    unit_class += CYCLER_MASTER_SUFFIX;
  }
  general.set_classes({unit_class});

  // The real-time keys carry only the block number, e.g. "block_temperature_0". update_unit looks
  // the entries up by exactly these strings, so both places must change together.
  real_time.add("block_temperature_" + block_text, "Block Temperature" + block_suffix(cycler, block),
                ValueType::FLOAT, std::string("°C"), std::nullopt);
  real_time.add("lid_" + block_text, "Lid", std::nullopt, std::nullopt, std::nullopt);
  // The lid function is stored under the name "Lid", which update_unit uses to find it again on
  // each pass.
  im::pattern::unit::LidDoorFunction lid = unit.get_functions().get_or_create().put_typed_function(
      im::Name("Lid"), im::pattern::unit::LidDoorFunction("Lid"));
  real_time.add("lid_temperature_" + block_text, "Lid Temperature" + block_suffix(cycler, block),
                ValueType::FLOAT, std::string("°C"), std::nullopt);
  // The installed-functions list holds the lid's path relative to the unit's General node, not an
  // absolute path.
  im::append(general.get_installed_functions(), general->get_relative_path_to(*lid));
  unit.get_event_catalog().get_or_create().set_id_and_version(EVENT_CATALOG, EVENT_CATALOG_VERSION);
  return unit;
}

// The device is keyed by the cycler's serial and named by its nickname. The writable name's
// handler captures the serial and forwards edits to on_update_device_nickname.
Device CyclerMapping::build_device(im::pattern::System& system, const std::string& cycler,
                                   const std::vector<im::AbsolutePath>& unit_paths) {
  const std::string model = device.get_device_name(cycler);
  // The UTC offset written below comes from the device's own date and is marked uncertain.
  const DateTimeConverter converter(device.get_date());
  im::pattern::component::Devices devices = system.get_devices().get_or_create();
  Device cycler_device = devices.put_device(im::Name(cycler), Device(model + " device", cycler, ""), im::NO_EXPLICIT_ORDER);
  cycler_device.set_name(device.get_nickname(cycler));
  cycler_device.set_associated_units(unit_paths);
  cycler_device.set_operational_readiness(symbol_list::OPERATIONAL_READINESS::DontCare);
  im::pattern::Var<std::string> name = cycler_device.get_name().get_or_create();
  name.set_writable(true);
  name.insert_on_changed("_OnUpdateDeviceNickname", [this, cycler](const im::pattern::Var<std::string>& variable,
                                                                   const std::string& previous) {
    on_update_device_nickname(cycler, variable.get(), previous);
  });

  im::pattern::component::GeneralInformation general = cycler_device.get_general_information();
  general.set_model(model);
  general.set_manufacturer(std::string("Korvalune"));
  general.set_type_id(device.get_device_type(cycler));
  general.set_serial_number(cycler);
  general.set_software_revision(device.get_software_version(cycler));

  im::pattern::component::Components components = cycler_device.get_components().get_or_create();
  // Two components are made per unit path, by its position in the list rather than its block
  // number. For two units this gives Thermoblock_0, Lid_0, Thermoblock_1 and Lid_1.
  for (std::size_t index = 0; index < unit_paths.size(); ++index) {
    const std::string position = std::to_string(index);
    components.put_component(im::Name("Thermoblock_" + position),
                             im::pattern::component::Component("Block", im::pattern_type::COMPONENT, std::nullopt));
    components.put_component(im::Name("Lid_" + position),
                             im::pattern::component::Component("Lid", im::pattern_type::COMPONENT, std::nullopt));
  }

  im::pattern::component::Time time = cycler_device.get_time();
  time.set_current_offset_utc(im::Duration(converter.get_utc_offset()));
  time.get_current_offset_utc().set_quality(symbol_list::QUALITY::uncertain);
  im::pattern::component::ServiceInformation service = cycler_device.get_service_information().get_or_create();
  // The operation-cycle count starts with quality badWaitingForInitialData, because nothing here
  // supplies a value.
  service.get_total_operation_cycles().get_or_create().set_quality(symbol_list::QUALITY::badWaitingForInitialData);

  im::pattern::component::MaintenanceAndQualification qualification = cycler_device.get_maintenance_and_qualification();
  qualification.set_supports_device_cycles(true);
  qualification.set_cycle_name(std::string("run"));
  qualification.set_cycles_name(std::string("runs"));
  // The existing key tasks are read first and written back after the loop, so earlier entries are
  // kept and the new tasks are added to them. Each path is relative to the qualification's domain.
  std::vector<im::Path> key_tasks = qualification.get_key_recurring_tasks().get();
  for (const auto& [task_name, item_name] :
       {std::pair<const char*, const char*>{"Validation", "Temperature verification"}, {"Selftest", "Selftest"}}) {
    im::pattern::component::RecurringTask task =
        cycler_device.put_recurring_task(im::Name(task_name), im::pattern::component::RecurringTask(), Device::VENDOR);
    key_tasks.push_back(qualification.get_domain().get_relative_path_to(task.get_domain()));
    task.set_item_name(item_name);
  }
  create_empty_contacts(cycler_device, DEVICE_CONTACTS);
  create_empty_device_details(cycler_device);
  cycler_device.get_event_catalog().get_or_create().set_id_and_version(EVENT_CATALOG, EVENT_CATALOG_VERSION);
  qualification.set_key_recurring_tasks(key_tasks);
  return cycler_device;
}

}  // namespace kx::gateway

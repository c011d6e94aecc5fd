/*
 * Builds and refreshes the mixer's information model from a MixerReadings source. build caches the
 * identity on its first call, rereads the revisions each time, and picks the event catalog from
 * the type id. It then adds the speed and timer functions that the model type has, runs one pass,
 * finishes the model, and attaches the alarm and setpoint withdrawal listeners last. It seeds the
 * system error and the block and lid attachment states from the mixer, so the pass that build runs
 * starts from the mixer's present state.
 */
#include <string>

#include <fmt/format.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/unit_class_base.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/sp.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/preventive_maintenance.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/list_variable.hpp"
#include "mixer_mapping.hpp"
#include "mixer_names.hpp"

namespace kx::gateway {

namespace im = information_model;
using im::pattern::unit::ControlFunction;

std::string format_system_error(const std::pair<unsigned int, unsigned int>& error) {
  // The widths are minimums: (1, 7) gives "01.007", while (12, 1234) gives "12.1234".
  return fmt::format("{:02}.{:03}", error.first, error.second);
}

MixerMapping::MixerMapping(MixerReadings& readings, std::shared_ptr<spdlog::logger> logger)
    : mixer(readings), log(logger != nullptr ? std::move(logger) : MqttLogger::get()) {}

void MixerMapping::build(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                         const PersistenceActivation& activate_persistence) {
  values.restart();
  // Serial, type name and type id are read only on the first build; later builds reuse them.
  if (!identity) {
    DeviceIdentity read;
    read.serial_number = mixer.getSerial();
    read.type_name = mixer.getTypename();
    read.type_id = mixer.getType();
    identity = read;
  }
  const std::string& model = identity->type_id;
  DeviceIdentity shared = *identity;
  // The revisions, unlike the cached identity, are reread on every build.
  shared.hardware_revision = mixer.getHwRevision();
  shared.software_revision = mixer.getSwRevision();
  // MODEL_C and MODEL_QUILLAST each get their own catalog; any other type id gets the third.
  shared.event_catalog = model == mixer_names::MODEL_C ? "Pallumer C"
                         : model == mixer_names::MODEL_QUILLAST ? "Quillast C"
                                                                : "Pallumer F";
  DeviceSkeleton skeleton = build_device_skeleton(system, shared);
  im::pattern::component::Device& device = skeleton.device;
  im::pattern::unit::Unit& unit = skeleton.unit;
  // Written through the ReadingWriter, so it carries a quality; the front's seconds are saturated
  // into the model's duration type.
  values.write("TotalOperationTime",
               device.get_service_information().get_or_create().get_total_operation_time().get_or_create(),
               Reading<im::Duration>(im::saturated_duration(mixer.getTotalOperationTime())));

  last_system_error = mixer.getCurrentSystemError();
  block_attached = mixer.getBlockAttached();
  lid_attached = mixer.getLidAttached();

  // Preventive maintenance appears only when the firmware is strictly newer than
  // MAINTENANCE_FIRMWARE; an equal version gets none.
  if (MAINTENANCE_FIRMWARE < Version(mixer.getVersion())) {
    device.get_preventive_maintenance().get_or_create().set_item_name("Service");
    im::pattern::component::MaintenanceAndQualification qualification = device.get_maintenance_and_qualification();
    qualification.set_key_preventive_maintenances({qualification->get_relative_path_to(*device)});
  }

  im::pattern::unit::ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
  // Cleared on every build, so a rebuilt model never shows a programme from before the rebuild.
  reset_active_program(program);
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  im::pattern::unit::General general = unit.get_general();
  // Every type except MODEL_QUILLAST gets the speed function and its real-time entry, which starts
  // at 0 in RPM.
  if (model != mixer_names::MODEL_QUILLAST) {
    real_time.add(mixer_names::MIXER_ENTRY, "Mixer", ValueType::FLOAT, std::string(mixer_names::RPM), 0);
    ControlFunction<double> speed = functions.put_typed_function(mixer_names::MIXER, ControlFunction<double>("Mixer"));
    speed.get_pv().set_engineering_unit(mixer_names::RPM);
    speed.get_sp().get_or_create().set_engineering_unit(mixer_names::RPM);
    speed.get_sps_recently_used().get_or_create().set_engineering_unit(mixer_names::RPM);
    list_function(general, *speed);
  }
  // Only MODEL_C and MODEL_QUILLAST get the timer. So MODEL_C has speed and timer, MODEL_QUILLAST
  // only the timer, and any other type only speed.
  if (model == mixer_names::MODEL_C || model == mixer_names::MODEL_QUILLAST) {
    real_time.add(mixer_names::TIMER_ENTRY, "Time", ValueType::DURATION, std::nullopt, std::nullopt);
    im::pattern::unit::Function timer =
        functions.put_function(mixer_names::TIME, im::pattern::unit::TimerFunction("Time"));
    list_function(general, *timer);
  }
  general.set_classes({std::string(UNIT_CLASS_BASE) + "/unitclass/mixer-heater",
                       std::string(UNIT_CLASS_BASE) + "/unitclass/mixer-heater/mixer",
                       std::string(UNIT_CLASS_BASE) + "/unitclass/mixer-heater/mixer/cooled-heated"});

  // The pass comes before finish_model, so the persistence, logic and events are applied to a
  // model that already holds values.
  pass(system, events, real_time);
  finish_model(system, events, activate_persistence, true);

  // The temperature functions exist only if the pass created them, so each listener is attached
  // only after checking.
  if (functions.has_function(mixer_names::TEMPERATURE)) {
    im::event::generation::withdraw_event_on_alarm_limit_changed(
        ControlFunction<im::Value>(functions.get_function(mixer_names::TEMPERATURE).get_domain()));
  }
  if (functions.has_function(mixer_names::LID_TEMPERATURE)) {
    im::pattern::unit::Function lid = functions.get_function(mixer_names::LID_TEMPERATURE);
    im::event::generation::withdraw_event_on_alarm_limit_changed(ControlFunction<im::Value>(lid.get_domain()));
    // The setpoint-change withdrawal is added only for lid type 0; other lid types get just the
    // alarm-limit one.
    if (mixer.getLidType() == 0) {
      im::event::generation::withdraw_event_on_sp_changed(lid);
    }
  }
}

}  // namespace kx::gateway

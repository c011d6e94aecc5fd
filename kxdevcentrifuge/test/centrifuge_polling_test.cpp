// The model building and the polling pass in this process, against the legacy simulator on a
// pty (the modem-line shim is linked into this binary) and the framework on a real broker.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/kxdevcentrifuge/centrifuge_device_service.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/function_state.hpp"
#include "kx/information_model/event/generation/sp.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "legacy_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace sim = kx::device::centrifuge::sim;
using im::symbol_list::UNIT_STATE;

// The serial is set on the simulator, used as the real-time data key in PolledService and used to
// look up both the unit and the device in the model, so all three must match.
const std::string SERIAL = "ZX0123456789";

// One broker and one process logger for every test of this binary.
class BrokerEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test of the binary, so every test shares this broker and the logger
  // created below.
  void SetUp() override {
    broker = std::make_unique<kx::testsupport::MosquittoBroker>();
    broker->use_as_root();
    ::setenv("KX_FAKEMODEM_ADDRESS", "41", 1);
    // The logger is created after the broker has been started and made the root.
    kx::gateway::MqttLogger::create("centrifuge_polling_test");
  }
  std::unique_ptr<kx::testsupport::MosquittoBroker> broker;
};
// AddGlobalTestEnvironment takes ownership of the environment; the returned pointer is kept only
// so that registration happens during static initialisation.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

class RecordingEvents : public im::event::EventDAODummy {
 public:
  // Only events whose type id starts with "CentrifugeFW." are recorded (rfind at position 0 is a
  // prefix test). All other events are accepted with true and dropped, so tests can count device
  // errors alone.
  bool add_event(const im::event::Event& event) override {
    if (event.type_id.rfind("CentrifugeFW.", 0) == 0) {
      added.push_back(event);
    }
    return true;
  }
  std::vector<im::event::Event> added;
};

// What run() prepares before the model is built.
class PolledService : public kx::gateway::CentrifugeDeviceService {
 public:
  // Seeds the real-time data with the serial and sets the persistence directory, so tests can call
  // pre_running_task directly without run().
  PolledService(const std::string& port, const std::string& directory) : CentrifugeDeviceService(port) {
    real_time_data.emplace(SERIAL);
    persistence_directory = directory;
  }
};

class CentrifugePollingTest : public ::testing::Test {
 protected:
  // Every test starts on model "009272"; a test that needs another model calls use_model again
  // before build().
  CentrifugePollingTest() { use_model("009272"); }

  void use_model(const std::string& model) {
    // Replacing the simulator drops the previous one, so any service built on the old port no
    // longer reaches a simulator.
    simulator = std::make_unique<sim::LegacySimulator>(model, "02.2");
    auto guard = simulator->lock();
    simulator->state().serial = SERIAL;
  }

  void build() {
    // Takes the port from the current simulator, so build() must come after any use_model call.
    // Changes made to the simulator before this line are already present when the model is built.
    service = std::make_unique<PolledService>(simulator->port(), directory.path());
    service->pre_running_task(system, events);
  }
  void poll() { service->periodic_running_task(system, events); }
  template <typename Change>
  void change(Change apply) {
    auto guard = simulator->lock();
    apply(simulator->state());
  }

  // Looks the unit up again on each call, so assertions read the model as it stands after the
  // latest poll.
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

  // Members are destroyed in reverse order, so the service goes first, before the events, system,
  // directory and simulator it uses.
  std::unique_ptr<sim::LegacySimulator> simulator;
  kx::testsupport::TempDir directory;
  im::pattern::System system;
  RecordingEvents events;
  std::unique_ptr<PolledService> service;
};

TEST_F(CentrifugePollingTest, UnitStateFollowsTheMachineAndErrorsRaiseOneEventPerEpisode) {
  build();
  EXPECT_EQ(unit_state(), UNIT_STATE::Idle);
  change([](auto& s) { s.running = true; });
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::ManuallyRunning);
  // A machine state that cannot be determined keeps the last one shown.
  change([](auto& s) { s.running = false, s.state_code = 11; });
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::ManuallyRunning);
  change([](auto& s) { s.state_code = 6; });
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Done);

  // Clearing the error together with state code 0 brings the unit back to Idle, so the error that
  // follows starts a new episode.
  change([](auto& s) { s.error = false, s.state_code = 0; });
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Idle);
  // The expected type id "CentrifugeFW.12.3" and its message are built from the first two entries
  // of the error list, 12 and 3.
  change([](auto& s) { s.error = true, s.errors = {12, 3, 7, 5, 1, 0}; });
  poll();
  // A second poll while the same error persists must not add a second event, which the count of 1
  // below checks.
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Error);
  ASSERT_EQ(events.added.size(), 1u);
  const im::event::Event& event = events.added.front();
  EXPECT_EQ(event.type_id, "CentrifugeFW.12.3");
  EXPECT_EQ(event.message, "System error 12.3 occurred.");
  EXPECT_EQ(event.priority, im::symbol_list::PRIORITY::Error);
  EXPECT_EQ(event.kind, im::symbol_list::KIND::single);
  EXPECT_EQ(event.get_context(), system.get_devices()->get_device(im::Name(SERIAL))->get_absolute_path());
  EXPECT_LE(std::chrono::system_clock::now() - event.timestamp, std::chrono::seconds(10));
}

// The model whose error list cannot be read: an error without entries raises nothing, also
// when the episode goes on.
TEST_F(CentrifugePollingTest, ErrorWithoutListRaisesNothing) {
  // This model replaces the default one before build(), so the service talks to the new simulator.
  use_model("009528");
  build();
  change([](auto& s) { s.error = true, s.errors = {12, 3, 7}; });
  poll();
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Error);
  EXPECT_TRUE(events.added.empty());
}

TEST_F(CentrifugePollingTest, ErrorPresentAtStartRaisesNothing) {
  // The error is already present when the model is built, so no transition into error is seen and
  // no event is raised.
  change([](auto& s) { s.error = true, s.errors = {12, 3, 7}; });
  build();
  poll();
  EXPECT_EQ(unit_state(), UNIT_STATE::Error);
  EXPECT_TRUE(events.added.empty());
}

TEST_F(CentrifugePollingTest, TimerDisplayModeAndSpeedModes) {
  // The values are set before build(), so the model-building pass itself must produce them. The
  // expected durations are 1000 times the simulator values: 600 becomes 600000 and 30 becomes
  // 30000.
  change([](auto& s) { s.running = true, s.target_runtime = 600, s.runtime = 30, s.rcf_mode = true; });
  build();
  EXPECT_EQ(timer().get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Down);
  EXPECT_EQ(timer().get_sp().get(), im::Duration(600000));
  EXPECT_EQ(timer().get_pv().get(), im::Duration(30000));
  EXPECT_EQ(centrifuge().get_current_mode().get(), im::Path("Modes/RCF"));
  const kx::gateway::RealTimeDataEntry& speed = service->get_real_time_data("speed");
  EXPECT_EQ(speed.engineering_unit, std::optional<std::string>("rcf"));
  // An unlimited run switches the timer to counting up.
  change([](auto& s) { s.unlimited = true; });
  poll();
  EXPECT_EQ(timer().get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Up);
  // Once unlimited is cleared and the machine stops, the display mode stays Up, and the centrifuge
  // state becomes Off.
  change([](auto& s) { s.unlimited = false, s.running = false; });
  poll();
  EXPECT_EQ(timer().get_display_mode().get(), im::symbol_list::TIMER_DISPLAY_MODE::Up);
  EXPECT_EQ(centrifuge().get_state()->get(), im::symbol_list::STATE::Off);
}

TEST_F(CentrifugePollingTest, UnchangedReadingsMarkNoRealTimeEntry) {
  build();
  poll();
  // The flags are cleared by hand after the first poll, so the next poll of an unchanged machine
  // must leave every one of them false.
  for (const std::string name : {"speed", "timer", "temperature", "lid"}) {
    kx::gateway::RealTimeDataEntry& entry = service->get_real_time_data(name);
    entry.value_changed = false;
    entry.metadata_changed = false;
  }
  poll();
  for (const std::string name : {"speed", "timer", "temperature", "lid"}) {
    const kx::gateway::RealTimeDataEntry& entry = service->get_real_time_data(name);
    EXPECT_FALSE(entry.value_changed) << name;
    EXPECT_FALSE(entry.metadata_changed) << name;
  }
  EXPECT_EQ(service->get_real_time_data("lid").state, std::optional<std::string>("Closed"));
  // A new temperature changes only the value; its metadata flag must stay false.
  change([](auto& s) { s.temp = 7; });
  poll();
  EXPECT_TRUE(service->get_real_time_data("temperature").value_changed);
  EXPECT_FALSE(service->get_real_time_data("temperature").metadata_changed);
}

// The listeners the model building took away (a withdrawal finds nothing) and some it kept.
TEST_F(CentrifugePollingTest, ModesReportNoStateAndNoLimitChanges) {
  namespace generation = im::event::generation;
  // Each withdraw call returns whether a listener was found and removed, so false means model
  // building had already taken that listener away.
  build();
  auto modes = centrifuge().get_modes();
  for (const char* name : {"RCF", "RPM"}) {
    im::pattern::unit::Function mode = modes.get_mode(im::Name(name));
    EXPECT_FALSE(generation::withdraw_event_on_function_state_changed(mode)) << name;
    // The mode's domain is wrapped in a ControlFunction of im::Value to pass it as a
    // FunctionVariant.
    EXPECT_FALSE(generation::withdraw_event_on_alarm_limit_changed(
        generation::FunctionVariant{im::pattern::unit::ControlFunction<im::Value>(mode.get_domain())}))
        << name;
    EXPECT_TRUE(generation::withdraw_event_on_sp_changed(mode)) << name;
  }
  im::pattern::unit::MultiModalControlFunction speed = centrifuge();
  EXPECT_TRUE(generation::withdraw_event_on_function_state_changed(speed));
  im::pattern::unit::Function temperature = unit().get_functions()->get_function(im::Name("Temperature"));
  EXPECT_TRUE(generation::withdraw_event_on_function_state_changed(temperature));
  EXPECT_TRUE(generation::withdraw_event_on_sp_changed(temperature));
}

// A range with minimum 40 above maximum -20 must make pre_running_task throw
// std::invalid_argument. FAIL is reached only if nothing is thrown, and an exception of any other
// type escapes and fails the test.
TEST_F(CentrifugePollingTest, ReversedTemperatureRangeEndsTheModelBuilding) {
  change([](auto& s) { s.temp_range[0] = 40, s.temp_range[1] = -20; });
  service = std::make_unique<PolledService>(simulator->port(), directory.path());
  try {
    service->pre_running_task(system, events);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Minimum cannot be greater than maximum.");
  }
}

}  // namespace

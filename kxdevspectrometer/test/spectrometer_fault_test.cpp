// The spectrometer program's entry point on a thread of the test, with a short call time-out,
// reaching the spectrometer simulator through the fault proxy: a reading of the wrong kind while
// it runs, a late reply it waits for, and an instrument unplugged in the middle of an exchange.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/kxdevspectrometer/spectrometer_device_service.hpp"
#include "kx/testsupport/heartbeat_watch.hpp"
#include "spectrometer_simulator.hpp"
#include "xmlrpc_program_rig.hpp"

namespace {

using namespace std::chrono_literals;

/// Calls end after 0.3 s; the service pauses 0.1 s between passes and announces a heartbeat
/// interval of five call time-outs, so that a heartbeat held back shows within the case.
constexpr std::chrono::milliseconds FAULT_CALL_TIMEOUT = 300ms;

class QuickSpectrometerService : public kx::gateway::SpectrometerDeviceService {
 public:
  explicit QuickSpectrometerService(const std::vector<std::string>& arguments)
      : SpectrometerDeviceService(arguments, FAULT_CALL_TIMEOUT,
                                  {std::chrono::duration<double>(5 * FAULT_CALL_TIMEOUT), 100ms, 100ms, true}) {}
};

class SpectrometerFaultTest : public kx::device::xmlrpc::sim::XmlRpcProgramRig {
 protected:
  void start_here() {
    XmlRpcProgramRig::start_here(kx::gateway::run_spectrometer_program<QuickSpectrometerService>,
                                 simulator.device().port(), "spectrometer_device_127.0.0.1");
  }
  /// Waits until the program made that many more passes (one clock offset reading each).
  bool wait_passes(int passes) {
    const int before = simulator.device().count("getUTCOffsetMinutes");
    return kx::testsupport::wait_for(
        [&] { return simulator.device().count("getUTCOffsetMinutes") >= before + passes; }, 10s);
  }

  kx::device::spectrometer::sim::SpectrometerSimulator simulator;
};

TEST_F(SpectrometerFaultTest, AReadingOfTheWrongKindIsWarnedAboutAndAnUnpluggedInstrumentIsLost) {
  simulator.device().set("getUserDefinedName", XmlRpc::XmlRpcValue("Reader 1"));
  simulator.device().set("getTemperature", XmlRpc::XmlRpcValue("warm"));
  start_here();
  ASSERT_TRUE(wait_for_state("idle")) << "ended: " << entry_ended.load() << ", exit code " << exit_code.load()
                                      << ", requests " << proxy->requests();
  const std::uint16_t rest = start_running();
  ASSERT_TRUE(wait_passes(1));
  EXPECT_TRUE(wait_for_log("warning",
                           "temperature: bad value from the spectrometer: received unexpected response from device "
                           "(method: getTemperature)"));
  EXPECT_EQ(value(rest, "Devices/SPM000000001/Name"), "Reader 1");

  // A reply late by half the time-out is waited for; the heartbeat keeps its interval.
  const kx::testsupport::HeartbeatWatch beats = watch_heartbeat();
  simulator.device().set("getTemperature", 30.5);
  proxy->delay_next(FAULT_CALL_TIMEOUT / 2);
  ASSERT_TRUE(wait_passes(1));
  ASSERT_TRUE(beats.wait_long_enough());
  EXPECT_FALSE(entry_ended.load());
  EXPECT_TRUE(beats.kept());

  // Unplugged while an exchange waits for its reply; the heartbeat kept its interval to the end.
  const std::string process = proc();
  // The exchange under way as the silence begins may be the program's last (a silent instrument
  // is lost as well); else the next one waits for its reply when the instrument goes.
  const std::size_t before = proxy->requests();
  proxy->set_silent(true);
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return proxy->requests() > before || entry_ended.load(); }, 10s));
  proxy->unplug();
  EXPECT_EQ(wait_here(5s), std::optional<int>(0));
  EXPECT_TRUE(wait_for_log("info", "spectrometer disconnected. Exiting..."));
  EXPECT_TRUE(records_cleared(process));
  EXPECT_TRUE(beats.kept());
}

}  // namespace

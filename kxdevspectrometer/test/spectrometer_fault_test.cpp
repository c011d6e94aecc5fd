// The spectrometer program's entry point on a thread of the test, with a short call time-out,
// reaching the spectrometer simulator through the fault proxy: a reading of the wrong kind while
// it runs, a late reply it waits for, and an instrument unplugged in the middle of an exchange.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/kxdevspectrometer/spectrometer_device_service.hpp"
#include "spectrometer_simulator.hpp"
#include "xmlrpc_program_rig.hpp"

namespace {

using namespace std::chrono_literals;

/// Calls end after 0.3 s; the service keeps its heartbeat interval and pauses 0.1 s between passes.
constexpr std::chrono::milliseconds FAULT_CALL_TIMEOUT = 300ms;

class QuickSpectrometerService : public kx::gateway::SpectrometerDeviceService {
 public:
  explicit QuickSpectrometerService(const std::vector<std::string>& arguments)
      : SpectrometerDeviceService(arguments, FAULT_CALL_TIMEOUT,
                            {std::chrono::duration<double>(20.0), 100ms, 100ms, true}) {}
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
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = start_running();
  ASSERT_TRUE(wait_passes(1));
  EXPECT_TRUE(wait_for_log("warning",
                           "received unexpected response from device (method: getTemperature); the rest of the pass "
                           "is skipped until a proper reply"));
  EXPECT_EQ(value(rest, "Devices/SPM000000001/Name"), "Reader 1");

  // A reply late by half the time-out is waited for.
  simulator.device().set("getTemperature", 30.5);
  proxy->delay_next(FAULT_CALL_TIMEOUT / 2);
  ASSERT_TRUE(wait_passes(1));
  EXPECT_FALSE(ended.load());
  expect_heartbeats_within(20000, 1000);

  // Unplugged while an exchange waits for its reply.
  proxy->set_silent(true);
  const std::size_t before = proxy->requests();
  ASSERT_TRUE(proxy->wait_requests(before + 1));
  proxy->unplug();
  EXPECT_EQ(wait_here(5s), std::optional<int>(0));
  EXPECT_TRUE(wait_for_log("info", "spectrometer disconnected. Exiting..."));
  expect_heartbeats_within(20000, 1000);
}

}  // namespace

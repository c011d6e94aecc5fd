// The cycler program's entry point on a thread of the test, with a short call time-out, reaching
// the cycler simulator through the fault proxy: replies of the wrong kind at the start and while
// it runs, a late reply it waits for, and one too late, which loses the master.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cycler_simulator.hpp"
#include "kx/kxdevcycler/cycler_device_service.hpp"
#include "kx/testsupport/heartbeat_watch.hpp"
#include "xmlrpc_program_rig.hpp"

namespace {

using namespace std::chrono_literals;
using kx::device::xmlrpc::sim::from_json;

const std::string FAULT_MASTER = "CYC000000001";
/// Calls end after 0.3 s; the service pauses 0.1 s between passes and announces a heartbeat
/// interval of five call time-outs, so that a heartbeat held back shows within the case.
constexpr std::chrono::milliseconds FAULT_CALL_TIMEOUT = 300ms;

class QuickCyclerService : public kx::gateway::CyclerDeviceService {
 public:
  explicit QuickCyclerService(const std::vector<std::string>& arguments)
      : CyclerDeviceService(arguments, FAULT_CALL_TIMEOUT,
                            {std::chrono::duration<double>(5 * FAULT_CALL_TIMEOUT), 100ms, 100ms, true}) {}
};

class CyclerFaultTest : public kx::device::xmlrpc::sim::XmlRpcProgramRig {
 protected:
  void start_here() {
    XmlRpcProgramRig::start_here(kx::gateway::run_cycler_program<QuickCyclerService>, simulator.device().port(),
                                 "cycler_device_127.0.0.1");
  }
  /// Waits until the program made that many more passes (one block temperature reading each).
  bool wait_passes(int passes) {
    const int before = simulator.device().count("getBlockTemperature");
    return kx::testsupport::wait_for(
        [&] { return simulator.device().count("getBlockTemperature") >= before + passes; }, 10s);
  }

  kx::device::cycler::sim::CyclerSimulator simulator{{{FAULT_MASTER, {0}}}};
};

TEST_F(CyclerFaultTest, FieldsOfTheWrongKindAreWarnedAboutAndALateMasterIsLost) {
  // At the start: a cycler without a block list and an error with a numeric code; in every pass
  // from the first on: a validation record with a numeric switch.
  simulator.device().set("getCyclerList", from_json(R"({"CYC000000001":[0],"A":5})"));
  simulator.add_error(from_json(R"({"ErrorId":"7","ErrorCode":1451,"SerialNumber":"CYC000000001"})"));
  simulator.device().set("getValidationInfo", {FAULT_MASTER}, from_json(R"({"Date":{"Enabled":1}})"));
  start_here();
  ASSERT_TRUE(wait_for_state("idle"));
  const std::uint16_t rest = start_running();
  ASSERT_TRUE(wait_passes(1));
  for (const char* warning :
       {"ignoring getCyclerList block list: an int instead of an array",
        "ignoring getErrorList \"ErrorCode\": an int instead of a string",
        "CYC000000001 recurring tasks: bad value from the cycler: received unexpected response from device: "
        "validation date \"Enabled\" is an int instead of a boolean"}) {
    EXPECT_TRUE(wait_for_log("warning", warning)) << warning;
  }
  EXPECT_TRUE(item(rest, "Devices/" + FAULT_MASTER).is_object());
  EXPECT_TRUE(item(rest, "Units/" + FAULT_MASTER + "_0").is_object());

  // A reply late by half the time-out is waited for; the heartbeat keeps its interval.
  const kx::testsupport::HeartbeatWatch beats = watch_heartbeat();
  proxy->delay_next(FAULT_CALL_TIMEOUT / 2);
  ASSERT_TRUE(wait_passes(1));
  ASSERT_TRUE(beats.wait_long_enough());
  EXPECT_FALSE(entry_ended.load());
  EXPECT_TRUE(beats.kept());

  // One late by three time-outs loses the master; the heartbeat kept its interval to the end.
  const std::string process = proc();
  proxy->delay_next(FAULT_CALL_TIMEOUT * 3);
  EXPECT_EQ(wait_here(5s), std::optional<int>(0));
  EXPECT_TRUE(wait_for_log("info", "cycler disconnected. Exiting..."));
  EXPECT_TRUE(records_cleared(process));
  EXPECT_TRUE(beats.kept());
}

}  // namespace

// The device faults of the cycler's exchanges through the fault proxy, at a short time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "cycler_simulator.hpp"
#include "kx/device/cycler/cycler_device.hpp"
#include "xmlrpc_fault_rows.hpp"

namespace {

using namespace std::chrono_literals;
using kx::device::cycler::CyclerDevice;
namespace xmlrpc_sim = kx::device::xmlrpc::sim;

/// The exchange: "getStandByState", an int, on the call path to the master.
const xmlrpc_sim::MatrixFamily<CyclerDevice> CYCLER{
    [](unsigned short port, std::chrono::milliseconds timeout) {
      return std::make_unique<CyclerDevice>(kx::device::cycler::open_cycler("127.0.0.1", port, timeout));
    },
    [](CyclerDevice& cycler) { return static_cast<long long>(cycler.get_standby_state()); },
    "getStandByState"};

TEST(CyclerFaultMatrix, EachFaultEndsItsExchangeInTimeAndNoLateReplyAnswersALaterOne) {
  kx::device::cycler::sim::CyclerSimulator simulator;
  xmlrpc_sim::run_fault_rows(simulator.device(), CYCLER, 200ms, 300ms, xmlrpc_sim::fault_rows());
}

// The real time-out is sat through by XmlRpcCallTest.ASilentMasterFailsTheCallAtTheDeadlineAndTheNextCallWorks.

}  // namespace

// The device faults of the spectrometer's exchanges through the fault proxy, at a short time-out
// and at the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "kx/device/spectrometer/spectrometer_device.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"
#include "spectrometer_simulator.hpp"
#include "xmlrpc_fault_rows.hpp"

namespace {

using namespace std::chrono_literals;
using kx::device::spectrometer::SpectrometerDevice;
namespace xmlrpc_sim = kx::device::xmlrpc::sim;

/// The exchange: "getUTCOffsetMinutes", an int.
const xmlrpc_sim::MatrixFamily<SpectrometerDevice> SPECTROMETER{
    [](unsigned short port, std::chrono::milliseconds timeout) {
      // The factory passes the row's time-out into the transport through open_spectrometer, so a
      // call can end sooner than it would with the library default.
      return std::make_unique<SpectrometerDevice>(
          kx::device::spectrometer::open_spectrometer("127.0.0.1", port, timeout));
    },
    [](SpectrometerDevice& spectrometer) { return static_cast<long long>(spectrometer.get_utc_offset().count()); },
    "getUTCOffsetMinutes"};

TEST(SpectrometerFaultMatrix, EachFaultEndsItsExchangeInTimeAndNoLateReplyAnswersALaterOne) {
  kx::device::spectrometer::sim::SpectrometerSimulator simulator;
  // Runs the shared fault table against the simulated spectrometer with short durations, so the
  // whole matrix finishes quickly.
  xmlrpc_sim::run_fault_rows(simulator.device(), SPECTROMETER, 200ms, 300ms, xmlrpc_sim::fault_rows());
}

TEST(SpectrometerFaultMatrix, SlowSilentAtTheRealTimeOut) {
  kx::device::spectrometer::sim::SpectrometerSimulator simulator;
  // Only the silent row is run here, at the library's own CALL_TIMEOUT, and it is expected to end
  // as failed.
  xmlrpc_sim::run_fault_rows(simulator.device(), SPECTROMETER, kx::device::xmlrpc::CALL_TIMEOUT, 1500ms,
                             {{"silent", kx::testsupport::fault_matrix::silent(),
                               kx::testsupport::fault_matrix::Ended::failed}});
}

}  // namespace

// The spectrometer service's passes over the device-fault proxy to the spectrometer simulator:
// what a faulted reply feeds, and what the rest of the pass would have written, is bad while the
// fault lasts, with one warning; then good again.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/device/spectrometer/spectrometer_device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "spectrometer_mapping.hpp"
#include "spectrometer_simulator.hpp"
#include "xmlrpc_service_rows.hpp"

namespace spectrometer_service_matrix {
namespace {

using namespace std::chrono_literals;
namespace spectrometer = kx::device::spectrometer;
namespace fm = kx::testsupport::fault_matrix;
namespace im = kx::information_model;
namespace xmlrpc_sim = kx::device::xmlrpc::sim;
using fm::Ended;

// Passed to XmlRpcPasses and used as the name of the unit and device that every item below looks
// up.
const std::string SERIAL = "SPM000000001";
/// No row is about time: a time-out that a loaded machine does not reach.
constexpr std::chrono::milliseconds CALL_TIMEOUT = 2s;

// Opens the device on the loopback port with the time-out the matrix supplies, and pairs it with a
// probe reading the UTC offset in minutes, served by getUTCOffsetMinutes.
const xmlrpc_sim::MatrixFamily<spectrometer::SpectrometerDevice> SPECTROMETER{
    [](unsigned short port, std::chrono::milliseconds timeout) {
      return std::make_unique<spectrometer::SpectrometerDevice>(spectrometer::open_spectrometer("127.0.0.1", port, timeout));
    },
    [](spectrometer::SpectrometerDevice& device) { return static_cast<long long>(device.get_utc_offset().count()); },
    "getUTCOffsetMinutes"};

/// The mapping's running passes over the link.
class SpectrometerPasses
    : public xmlrpc_sim::XmlRpcPasses<spectrometer::SpectrometerDevice, spectrometer::SpectrometerConnectionException> {
 public:
  // Builds the mapping once on the device the base class opened; the nickname and build callbacks
  // are empty, since no row looks at them.
  explicit SpectrometerPasses(xmlrpc_sim::XmlRpcSimulator& simulator)
      : XmlRpcPasses(simulator, SPECTROMETER, CALL_TIMEOUT, SERIAL),
        mapping(device(), logger("spectrometer_fault_matrix"), kx::utils::Clock::real(), [](const std::string&) {}) {
    // build changes the System, so it runs while holding that System's lock.
    const std::lock_guard<im::pattern::System> lock(system);
    mapping.build(system, events, real_time, [](im::pattern::System&, bool) {});
  }

  im::pattern::unit::ControlFunction<double> kinetic() {
    return system.get_units()
        ->get_unit(im::Name(SERIAL))
        .get_functions()
        ->get_typed_function<im::pattern::unit::ControlFunction<double>>(im::Name("Kinetic"));
  }
  // Good only at exactly 30.1, the temperature each temperature row's undo writes back into the
  // simulator.
  fm::Item pv() {
    return {"Kinetic PV", [this] { return fm::sample_of(kinetic().get_pv()); },
            [](double value) { return value == 30.1; }};
  }
  fm::Item sp() {
    // Expects 30.0; no row touches the set point, so it must stay good in every row.
    return {"Kinetic SP", [this] { return fm::sample_of(*kinetic().get_sp()); },
            [](double value) { return value == 30.0; }};
  }
  /// The steps of the loaded method (M1).
  fm::Item method_steps() {
    return {"active program steps",
            [this] {
              return fm::sample_of(
                  *system.get_units()->get_unit(im::Name(SERIAL)).get_programming()->get_active_program().get_total_steps());
            },
            [](double value) { return value == 1.0; }};
  }
  /// The interval of the Optics self-test, 7 days.
  fm::Item selftest_interval() {
    // Compared in milliseconds: 7 × 24 × 3600000 = 604800000, one week.
    return {"Optics self-test interval",
            [this] {
              im::pattern::Var<im::Duration> interval =
                  system.get_devices()
                      ->get_device(im::Name(SERIAL))
                      .get_recurring_task(im::Name("OpticsSelftest"), im::pattern::component::Device::VENDOR)
                      .get_calendar_interval();
              // The grade comes from the variable's quality, so a bad interval counts as bad
              // whatever number it still holds.
              return fm::Sample{fm::grade(interval.get_quality()), static_cast<double>(interval.get().count())};
            },
            [](double value) { return value == 7.0 * 24 * 3600000; }};
  }
  fm::Item clock_offset() {
    // Expects 3600000 ms, an offset of 60 minutes.
    return {"clock offset",
            [this] {
              im::pattern::Var<im::Duration> offset =
                  system.get_devices()->get_device(im::Name(SERIAL)).get_time().get_current_offset_utc();
              return fm::Sample{fm::grade(offset.get_quality()), static_cast<double>(offset.get().count())};
            },
            [](double value) { return value == 3600000.0; }};
  }

 private:
  // Each pass the matrix drives is one mapping pass over the system, events and real-time data the
  // constructor built.
  void run() override { mapping.pass(system, events, real_time); }

  kx::gateway::SpectrometerMapping mapping;
};

TEST(SpectrometerFaultMatrix, ServiceRowsMarkWhatAFaultedReplyKeepsFromThePassBad) {
  spectrometer::sim::SpectrometerSimulator simulator;
  xmlrpc_sim::XmlRpcSimulator& device = simulator.device();
  // A method loaded from the start, so that the active program has its steps.
  device.set("getLoadedMethod", XmlRpc::XmlRpcValue("M1"));
  SpectrometerPasses passes(device);
  // Undo for the temperature rows: resets the raw reply of getTemperature, then sets 30.1, which
  // pv() expects, so the next row starts from a good reading.
  const auto temperature_back = [&](fm::Link&) {
    device.raw_value("getTemperature", {}, "");
    device.set("getTemperature", 30.1);
  };

  // A string where a number belongs ends the pass at the temperature: the method steps and
  // self-test interval, read later, go bad with the PV, while the set point and clock offset, read
  // earlier, stay good.
  fm::ServiceRow as_text{"temperature as text",
                         [&](fm::Link&) { device.set("getTemperature", XmlRpc::XmlRpcValue("warm")); }};
  // A double element whose text does not parse as a number, expected to act like the text reply.
  fm::ServiceRow half{"temperature half a number",
                      [&](fm::Link&) { device.raw_value("getTemperature", {}, "<value><double>3x0.1</double></value>"); }};
  for (fm::ServiceRow* row : {&as_text, &half}) {
    // The rest of the pass is left out: the method and the self-tests too.
    row->items = {passes.pv(), passes.method_steps(), passes.selftest_interval()};
    row->others = {passes.sp(), passes.clock_offset()};
    row->marks_bad = true;
    row->undo = temperature_back;
  }

  // A non-finite number is bad on its own without ending the pass, so only the PV goes bad and the
  // method steps and self-test interval move to others.
  fm::ServiceRow nan{"temperature NaN", [&](fm::Link&) { device.set("getTemperature", std::nan("")); }};
  nan.items = {passes.pv()};
  nan.others = {passes.sp(), passes.clock_offset(), passes.method_steps(), passes.selftest_interval()};
  nan.marks_bad = true;
  nan.undo = temperature_back;

  // An integer where a name belongs ends the pass at the method, so the method steps and the
  // self-test interval after it go bad; the PV, set point and clock offset were written earlier in
  // the pass.
  fm::ServiceRow method{"loaded method as a number", [&](fm::Link&) { device.set("getLoadedMethod", 5); }};
  method.items = {passes.method_steps(), passes.selftest_interval()};
  method.others = {passes.pv(), passes.sp(), passes.clock_offset()};
  method.marks_bad = true;
  method.undo = [&](fm::Link&) { device.set("getLoadedMethod", XmlRpc::XmlRpcValue("M1")); };

  // Rows run in turn on the same passes and link; each row's undo restores the simulator before
  // the next begins.
  for (const fm::ServiceRow& row : {as_text, half, nan, method}) {
    fm::run_service_case(passes, row);
  }

  // A proper name under the status 500 is no answer: the instrument is lost.
  fm::ServiceRow status{"HTTP 500 with a proper body",
                        fm::replace(xmlrpc_sim::http_reply("<value><string>Reader</string></value>",
                                                           "HTTP/1.1 500 Internal Server Error")),
                        Ended::lost};
  // This row expects the instrument to be lost, so it runs on its own after the rows that need a
  // live device.
  status.gone = true;
  fm::run_service_case(passes, status);
}

}  // namespace
}  // namespace spectrometer_service_matrix

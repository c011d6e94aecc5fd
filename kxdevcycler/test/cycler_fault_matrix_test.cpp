// The cycler service's passes over the device-fault proxy to the cycler simulator: what a faulted
// reply feeds, and what its unit's or device's update would have written after it, is bad while
// the fault lasts, with one warning per quantity; then good again.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cycler_mapping.hpp"
#include "cycler_simulator.hpp"
#include "kx/device/cycler/cycler_device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/fault_matrix.hpp"
#include "xmlrpc_service_rows.hpp"

namespace cycler_service_matrix {
namespace {

using namespace std::chrono_literals;
namespace cycler = kx::device::cycler;
namespace fm = kx::testsupport::fault_matrix;
namespace im = kx::information_model;
namespace xmlrpc_sim = kx::device::xmlrpc::sim;
using fm::Ended;
using xmlrpc_sim::from_json;

const std::string MASTER = "CYC000000001";
/// No row is about time: a time-out that a loaded machine does not reach.
constexpr std::chrono::milliseconds CALL_TIMEOUT = 2s;

const xmlrpc_sim::MatrixFamily<cycler::CyclerDevice> CYCLER{
    [](unsigned short port, std::chrono::milliseconds timeout) {
      return std::make_unique<cycler::CyclerDevice>(cycler::open_cycler("127.0.0.1", port, timeout));
    },
    [](cycler::CyclerDevice& device) { return static_cast<long long>(device.get_standby_state()); },
    "getStandByState"};

/// The mapping's running passes over the link.
class CyclerPasses : public xmlrpc_sim::XmlRpcPasses<cycler::CyclerDevice, cycler::CyclerConnectionException> {
 public:
  explicit CyclerPasses(xmlrpc_sim::XmlRpcSimulator& simulator)
      : XmlRpcPasses(simulator, CYCLER, CALL_TIMEOUT, MASTER), mapping(device(), MASTER, logger("cycler_fault_matrix")) {
    const std::lock_guard<im::pattern::System> lock(system);
    mapping.build(system, events, real_time, [](im::pattern::System&, bool) {});
  }

  /// The Lid function's state of a block.
  fm::Item lid(int block) {
    return {"lid " + std::to_string(block),
            [this, block] {
              im::pattern::unit::Unit unit =
                  system.get_units()->get_unit(im::Name(MASTER + "_" + std::to_string(block)));
              return fm::sample_of(
                  im::pattern::unit::LidDoorFunction(unit.get_functions()->get_function(im::Name("Lid")).get_domain())
                      .get_state());
            },
            [](double value) { return value == static_cast<double>(im::symbol_list::LID_STATE::Closed); }};
  }
  /// The master's total operation cycles, from its self-test record (120).
  fm::Item total_cycles() {
    return {"total operation cycles",
            [this] {
              return fm::sample_of(*system.get_devices()
                                        ->get_device(im::Name(MASTER))
                                        .get_service_information()
                                        ->get_total_operation_cycles());
            },
            [](double value) { return value == 120.0; }};
  }

 private:
  void run() override { mapping.running_pass(system, events, real_time); }

  kx::gateway::CyclerMapping mapping;
};

TEST(CyclerFaultMatrix, ServiceRowsMarkWhatAFaultedReplyKeepsFromThePassBad) {
  cycler::sim::CyclerSimulator simulator{{{MASTER, {0, 1}}}};
  xmlrpc_sim::XmlRpcSimulator& device = simulator.device();
  CyclerPasses passes(device);
  const std::vector<std::string> block0 = {MASTER, "0"};
  const auto block_temperature = passes.entry("block_temperature_0", 25.0);
  const auto lid_temperature = passes.entry("lid_temperature_0", 105.0);
  const auto other_block = passes.entry("block_temperature_1", 25.0);
  const auto restore = [&](const char* method, const XmlRpc::XmlRpcValue& value) {
    return [&device, method, value, block0](fm::Link&) {
      device.raw_value(method, block0, "");
      device.set(method, block0, value);
    };
  };

  fm::ServiceRow as_text{"block temperature as text",
                         [&](fm::Link&) { device.set("getBlockTemperature", block0, XmlRpc::XmlRpcValue("warm")); }};
  fm::ServiceRow half{"block temperature half a number", [&](fm::Link&) {
                        device.raw_value("getBlockTemperature", block0, "<value><double>2x5.0</double></value>");
                      }};
  for (fm::ServiceRow* row : {&as_text, &half}) {
    // The rest of the unit's update is left out: the lid and its temperature too.
    row->items = {block_temperature, passes.lid(0), lid_temperature};
    row->others = {other_block, passes.lid(1), passes.total_cycles()};
    row->marks_bad = true;
    row->undo = restore("getBlockTemperature", XmlRpc::XmlRpcValue(25.0));
  }

  fm::ServiceRow nan{"block temperature NaN",
                     [&](fm::Link&) { device.set("getBlockTemperature", block0, XmlRpc::XmlRpcValue(std::nan(""))); }};
  nan.items = {block_temperature};
  nan.others = {passes.lid(0), lid_temperature, other_block};
  nan.marks_bad = true;
  nan.undo = restore("getBlockTemperature", XmlRpc::XmlRpcValue(25.0));

  fm::ServiceRow wrapping{"lid status beyond 32 bits", [&](fm::Link&) {
                            device.raw_value("getLidStatus", block0, "<value><i4>4294967296</i4></value>");
                          }};
  wrapping.items = {passes.lid(0), lid_temperature};
  wrapping.others = {block_temperature, other_block, passes.lid(1)};
  wrapping.marks_bad = true;
  wrapping.undo = restore("getLidStatus", XmlRpc::XmlRpcValue(0));

  // Whole replies of the wrong kind while running: a warning and a bad pass, not the end. Each
  // unit reads the list again for its name, so each unit warns too.
  fm::ServiceRow list{"cycler list as an array",
                      [&](fm::Link&) { device.set("getCyclerList", from_json(R"([["CYC000000001",0,1]])")); }};
  list.items = {block_temperature, passes.lid(0), other_block, passes.lid(1)};
  list.others = {passes.total_cycles()};
  list.marks_bad = true;
  list.warnings = 3;
  list.undo = [&](fm::Link&) { device.set("getCyclerList", from_json(R"({"CYC000000001":[0,1]})")); };

  fm::ServiceRow errors{"error list as a struct", [&](fm::Link&) { device.set("getErrorList", from_json(R"({"a":1})")); }};
  errors.items = {block_temperature, passes.lid(0), passes.total_cycles()};
  errors.passes = 2;
  errors.undo = [&](fm::Link&) { device.set("getErrorList", from_json("[]")); };

  // The date is read first for the error events, then in the device's update.
  fm::ServiceRow date{"date as a string", [&](fm::Link&) { device.set("getDate", XmlRpc::XmlRpcValue("today")); }};
  date.items = {passes.total_cycles()};
  date.others = {block_temperature, passes.lid(0), lid_temperature};
  date.marks_bad = true;
  date.warnings = 2;
  date.undo = [&](fm::Link&) { device.set("getDate", from_json(R"({"dateTime":"20240506T07:08:09"})")); };

  for (const fm::ServiceRow& row : {as_text, half, nan, wrapping, list, errors, date}) {
    fm::run_service_case(passes, row);
  }

  // A proper cycler list under the status 500 is no answer: the master is lost.
  fm::ServiceRow status{"HTTP 500 with a proper body",
                        fm::replace(xmlrpc_sim::http_reply(
                            "<value><struct><member><name>CYC000000001</name><value><array><data><value><i4>0</i4>"
                            "</value><value><i4>1</i4></value></data></array></value></member></struct></value>",
                            "HTTP/1.1 500 Internal Server Error")),
                        Ended::lost};
  status.gone = true;
  fm::run_service_case(passes, status);
}

}  // namespace
}  // namespace cycler_service_matrix

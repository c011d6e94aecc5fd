// The centrifuge's polling pass over the direct-USB line behind the device-fault proxy (the
// exchanges themselves are the centrifuge library's fault matrix): a malformed reply makes its
// quantity bad and the pass goes on; an unplugged centrifuge ends the pass as a lost device.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "centrifuge_mapping.hpp"
#include "kx/device/centrifuge/direct_usb_device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/testsupport/device_fault_proxy.hpp"
#include "kx/testsupport/recording_events.hpp"
#include "usb_simulator.hpp"

namespace {

namespace im = kx::information_model;
namespace centrifuge = kx::device::centrifuge;
using namespace std::chrono_literals;

const std::string PROXIED_SERIAL = "SN0000000001";

TEST(CentrifugeFaultMatrix, MalformedReplyMarksItsQuantityBadAndUnplugEndsThePass) {
  centrifuge::sim::UsbSimulator simulator;
  simulator.set(1, 24, std::vector<std::uint8_t>(PROXIED_SERIAL.begin(), PROXIED_SERIAL.end()));
  kx::testsupport::PtyFaultProxy relay(simulator.port());
  centrifuge::DirectUSBCentrifugeDevice device(relay.path(), 100ms);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("centrifuge_fault_matrix", sink);
  logger->set_pattern("%l %v");
  kx::gateway::CentrifugeMapping mapping(device, logger);
  im::pattern::System system;
  kx::gateway::RealTimeData real_time{PROXIED_SERIAL};
  kx::testsupport::RecordingEvents events;
  mapping.build(system, events, real_time, [](im::pattern::System&, bool) {});
  const auto operation_time = [&] {
    return (*(*system.get_devices()).get_device(im::Name(PROXIED_SERIAL)).get_service_information())
        .get_total_operation_time()
        ->get();
  };

  // Each pass begins with the running state; its reply is replaced by one for another variable
  // (the actual speed, record 5).
  for (std::uint32_t hours = 2; hours <= 3; ++hours) {
    simulator.set_number(1, 36, hours, 4);
    relay.replace_next(std::string("\x02\xA3\x0B\x00\x05\x00\x00\x00\x00\x00\x10\x00\x01\x00\x06\x0D\x0A", 17));
    EXPECT_NO_THROW(mapping.pass(system, events, real_time));
    EXPECT_EQ(operation_time(), im::Duration(hours * 3600 * 1000)) << "the rest of the pass is current";
  }
  std::vector<std::string> warnings;
  for (const std::string& line : sink->last_formatted())
    if (line.rfind("warning running state: bad value", 0) == 0) warnings.push_back(line);
  EXPECT_EQ(warnings.size(), 1u);

  relay.set_silent(true);
  relay.unplug();
  EXPECT_THROW(mapping.pass(system, events, real_time), centrifuge::DeviceConnectionClosed);
}

}  // namespace

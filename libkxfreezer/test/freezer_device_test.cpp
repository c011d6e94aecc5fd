/*
 * Tests that a FreezerDevice built on a port path works out the freezer's protocol while it is
 * being constructed, using the simulators' pseudo-terminals. Each test checks the protocol found,
 * the exact request bytes the line received in the order of tries, and the minimum probing time.
 * It also checks the errors for a silent line and for a missing path. Further tests show that
 * components taken from the front keep the port open after the front is gone, and that a front
 * wrapping an injected IFreezer passes calls and exceptions straight through.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "b4874_simulator.hpp"
#include "kx/device/freezer/freezer_device.hpp"
#include "kx/testsupport/elapsed.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_program.hpp"
#include "m127_simulator.hpp"

namespace kx::device::freezer {
namespace {

using kx::testsupport::error_of;
using kx::testsupport::PtyPeer;

// Probe requests in the spaced lowercase hex that received_hex yields, one per protocol in the
// order they are tried.
const std::string modbus_try = "01 03 00 04 00 01 c5 cb";
const std::string crc_try = "80 21 0d 32 d4";
const std::string plain_try = "80 21 0d";

// Joins the tries with single spaces so the result compares directly with the hex of all received
// bytes, e.g. tries({crc_try, plain_try}) gives "80 21 0d 32 d4 80 21 0d".
std::string tries(std::initializer_list<std::string> each) {
  std::string text;
  for (const auto& one : each) text += (text.empty() ? "" : " ") + one;
  return text;
}

std::string received_hex(const PtyPeer& peer) {
  const std::string bytes = peer.received();
  return kx::testsupport::hex({bytes.begin(), bytes.end()});
}

/// Descriptors of this process open on the path (the file a link names).
int open_descriptors(const std::string& name) {
  // canonical resolves a symlinked name to the file itself, because readlink on a descriptor
  // yields the real target.
  const std::string path = std::filesystem::canonical(name).string();
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // The zeroed buffer and the size minus one keep target NUL-terminated, since readlink does not
    // terminate it; "." and ".." are not links, so readlink fails on them and they are never
    // counted.
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) ++count;
  }
  ::closedir(fds);
  return count;
}

using kx::testsupport::elapsed;

TEST(FreezerProbing, ModbusFreezerAtTheFirstTry) {
  sim::M127Simulator simulator;
  FreezerDevice front(simulator.path());
  EXPECT_EQ(front.get_protocol_type(), PROTOCOL_TYPE::M127);
  EXPECT_EQ(received_hex(simulator.line()), modbus_try);
  EXPECT_EQ(front.get_typename(), "Brimsel FRZ1");
  EXPECT_EQ(front.get_serial_number(), "SN0123456789");
  EXPECT_EQ(front.get_sw_version(), "3.4");
}

TEST(FreezerProbing, TelegramFreezersInTheOrderOfTries) {
  const struct {
    PROTOCOL_TYPE type;
    std::string wire;
  } cases[] = {
      {PROTOCOL_TYPE::B4874_CRC, tries({modbus_try, modbus_try, crc_try})},
      {PROTOCOL_TYPE::B4874_PLAIN, tries({modbus_try, modbus_try, crc_try, crc_try, plain_try})},
  };
  for (const auto& c : cases) {
    sim::B4874Simulator simulator(c.type);
    std::unique_ptr<FreezerDevice> front;
    // Probing runs inside the constructor, so timing the construction times the whole sequence of
    // tries.
    const auto waited = elapsed([&] { front = std::make_unique<FreezerDevice>(simulator.path()); });
    EXPECT_EQ(front->get_protocol_type(), c.type);
    EXPECT_EQ(received_hex(simulator.line()), c.wire);
    // Two Modbus response time-outs and a 100 ms pause after each failed try.
    EXPECT_GE(waited, std::chrono::milliseconds(c.type == PROTOCOL_TYPE::B4874_CRC ? 1200 : 1600));
    EXPECT_EQ(front->get_serial_number(), "100100010100");
    EXPECT_EQ(front->get_typename(), "H09");
  }
}

TEST(FreezerProbing, NothingAnsweringAndMissingPorts) {
  PtyPeer silent;
  silent.start();
  EXPECT_EQ(error_of<DeviceConnectionClosed>([&] { FreezerDevice front(silent.slave_path()); }),
            "Device disconnected or couldn't be opened.");
  // With nothing answering, each of the three requests goes out twice before construction throws.
  EXPECT_EQ(received_hex(silent), tries({modbus_try, modbus_try, crc_try, crc_try, plain_try, plain_try}));
  EXPECT_EQ(error_of<DeviceConnectionClosed>([] { FreezerDevice front("/nonexistent/ttyUSB4"); }),
            "No such file or directory");
}

TEST(FreezerDevice, ComponentsKeepThePortOpenAfterTheFront) {
  sim::M127Simulator simulator;
  std::unique_ptr<ITemperatureControl> control;
  std::unique_ptr<IEvent> events;
  {
    // The inner scope destroys the front before the descriptor count below, so only the components
    // can still hold the connection.
    FreezerDevice front(simulator.path());
    control = front.get_main_temperature_control();
    events = front.get_event_buffer();
    EXPECT_EQ(front.get_ambient_temperature()->get_process_value(), 21.5f);
    EXPECT_EQ(front.get_probe_2(), nullptr);
    EXPECT_FALSE(front.any_component_error());
  }
  // The test's own descriptor of the pty plus the connection's.
  EXPECT_EQ(open_descriptors(simulator.path()), 2);
  EXPECT_EQ(control->get_process_value(), -80.0f);
  control.reset();
  EXPECT_EQ(events->next_event_code(), std::nullopt);
  events.reset();
  // Once the last component is released, only the test's own descriptor of the pty remains.
  EXPECT_EQ(open_descriptors(simulator.path()), 1);
}

// Fixed answers, plus an any_component_error that throws, show that the front forwards each call
// and lets the implementation's exceptions through unchanged.
class FakeFreezer : public IFreezer {
 public:
  FakeFreezer() : IFreezer(PROTOCOL_TYPE::B4874_CRC) {}
  std::string get_serial_number() override { return "S1"; }
  std::string get_type() override { return "T1"; }
  std::string get_typename() override { return "N1"; }
  bool test_connection() override { return true; }
  std::unique_ptr<ITemperatureControl> get_main_temperature_control() override { return nullptr; }
  std::unique_ptr<ISensor> get_probe_2() override { return nullptr; }
  std::unique_ptr<ISensor> get_probe_3() override { return nullptr; }
  std::unique_ptr<ISensor> get_ambient_temperature() override { return nullptr; }
  std::unique_ptr<IFault> get_fault_state() override { return nullptr; }
  std::unique_ptr<IEvent> get_event_buffer() override { return nullptr; }
  bool any_component_error() override { throw DeviceConnectionError("lost one"); }
  std::string get_sw_version() override { return "V1"; }
};

TEST(FreezerDevice, TakesAnImplementation) {
  FreezerDevice front(std::make_unique<FakeFreezer>());
  EXPECT_EQ(front.get_protocol_type(), PROTOCOL_TYPE::B4874_CRC);
  EXPECT_EQ(front.get_serial_number() + front.get_type() + front.get_typename() + front.get_sw_version(), "S1T1N1V1");
  EXPECT_EQ(error_of<DeviceConnectionError>([&] { front.any_component_error(); }), "lost one");
  // A null implementation is refused at construction rather than failing on first use.
  EXPECT_THROW(FreezerDevice(std::unique_ptr<IFreezer>()), std::invalid_argument);
}

}  // namespace
}  // namespace kx::device::freezer

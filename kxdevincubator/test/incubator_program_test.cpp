// kxdevincubator as a child of the test on the device-program rig, with the incubator simulators
// of the incubator library: Orlenta on a /dev/ttyUSB link to a pty, H417 on a loopback address
// with its fixed port. The model itself is the mapping tests'.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "h417_simulator.hpp"
#include "kx/testsupport/device_program_rig.hpp"
#include "orlenta_simulator.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::wait_for;
namespace sim = kx::device::incubator::sim;
using namespace std::chrono_literals;

// A simulator on 127.0.0.x with its fixed port, x chosen so parallel tests do not meet.
template <typename Simulator>
std::unique_ptr<Simulator> on_fixed_port(unsigned short port, std::string& address) {
  // Seeding with pid xor port gives other processes, and other ports in this one, different
  // address sequences; address holds the last one tried.
  std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(port));
  for (int attempt = 0; attempt < 50; ++attempt) {
    address = "127.0.0." + std::to_string(2 + random() % 250);
    try {
      return std::make_unique<Simulator>(address, port);
    } catch (const std::exception&) {
    }
  }
  // All 50 addresses failed; callers assert on the null pointer.
  return nullptr;
}

class IncubatorProgramTest : public kx::testsupport::DeviceProgramRig {
 protected:
  // The logger id takes the text after the last '/' of the first argument: "/dev/ttyUSB0" gives
  // "incubator_device_ttyUSB0", while an address with no '/' gives npos + 1 = 0, so the whole
  // address.
  void start_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KX_DEVICE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    start(argv, "incubator_device_" + arguments.front().substr(arguments.front().rfind('/') + 1));
  }

  Json item_value(std::uint16_t port, const std::string& path) const { return value(port, path); }

  // Nothing but the clearing of the process records (empty payloads) under the process's topics.
  bool published_no_records() const {
    // Empty payloads under the process topics count as clearing and are allowed; any other payload
    // there fails.
    for (const auto& message : probe->messages()) {
      if (message.topic.rfind(proc(), 0) == 0 && !message.payload.empty()) {
        return false;
      }
    }
    return true;
  }

  // Takes the process topic captured while the program ran; the last record on both data and
  // heartbeat must be an empty payload.
  void expect_records_cleared(const std::string& process) const {
    EXPECT_TRUE(records_cleared(process));
    for (const std::string& topic : {process + "/data", process + "/heartbeat"}) {
      const auto records = probe->on(topic);
      ASSERT_FALSE(records.empty()) << topic;
      EXPECT_TRUE(records.back().payload.empty()) << topic;
    }
  }

  void shutdown() {
    command({{"command", "shutdown"}});
    EXPECT_EQ(program->wait(10s), 0);
  }
};

TEST_F(IncubatorProgramTest, ArgumentsTheProgramRefuses) {
  const std::string program_path = KX_DEVICE_PROGRAM;
  // With no arguments at all the program exits 1 and prints only its usage line.
  ChildProcess bare({program_path}, {{"KX_ROOT", broker->root()}});
  EXPECT_EQ(bare.wait(10s), 1);
  EXPECT_EQ(bare.output(), "Usage: " + program_path + " device (e.g. '/dev/ttyUSB0' or '192.168.0.1 1001')\n");

  start_program({"/dev/ttyUSB0"});
  // "/dev/ttyUSB0" alone is refused after startup has logged, so the failure appears on the error
  // log and no process records are published.
  EXPECT_EQ(program->wait(10s), 1);
  EXPECT_TRUE(wait_for_log("info", "starting incubator device service"));
  EXPECT_TRUE(wait_for_log(
      "error", "unexpected failure: The connection must be either '/dev/ttyUSBx' or 'ip-address port'"));
  EXPECT_TRUE(published_no_records());
  // Besides the log records of the second run, only the records the base clears.
  for (const auto& message : probe->messages()) {
    EXPECT_TRUE(message.topic.find("/" + logger_id) != std::string::npos ||
                message.topic.rfind(ROOT + "/cloud/", 0) == 0 ||
                (message.topic.rfind(proc(), 0) == 0 && message.payload.empty()))
        << message.topic;
  }
}

TEST_F(IncubatorProgramTest, OrlentaIdlesWithItsIdentityAndEndsWhenUnplugged) {
  sim::OrlentaSimulator device;
  const std::string path = device.line().claim_tty_usb();
  if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
  start_program({path, "usb-1.2", "12345678"});
  // substr(5) drops "/dev/" from the link path.
  EXPECT_EQ(logger_id, "incubator_device_" + path.substr(5));
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(log_has("info", "starting incubator device service"));
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  const Json data = metadata();
  EXPECT_EQ(data.at("class"), "incubator");
  EXPECT_EQ(data.at("type"), "1234");
  EXPECT_EQ(data.at("name"), "Orlenta 37T");
  EXPECT_EQ(data.at("serial_number"), "12345678");
  EXPECT_EQ(data.at("manufacturer"), "Korvalune");
  EXPECT_EQ(data.at("resource"), (Json{path, "usb-1.2", "12345678"}));

  // Three heartbeats ensure two consecutive last_seen values exist; their step is checked to be
  // about one second, far below the advertised interval of 20000.
  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= 3; }));
  const auto beats = payloads(proc() + "/heartbeat");
  EXPECT_EQ(beats.back().at("interval"), 20000);
  const auto step = beats.back().at("last_seen").get<long>() - beats[beats.size() - 2].at("last_seen").get<long>();
  EXPECT_GE(step, 900);
  EXPECT_LE(step, 1600);

  // Captured before unplugging, since the records are checked after the program has ended.
  const std::string process = proc();
  device.line().unplug();
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for_log("info", "incubator disconnected. Exiting..."));
  expect_records_cleared(process);
}

TEST_F(IncubatorProgramTest, SerialNumbersThatNameNoDevice) {
  sim::OrlentaSimulator device;
  const std::string path = device.line().claim_tty_usb();
  if (path.empty()) GTEST_SKIP() << "cannot make a /dev/ttyUSB link here";
  // Each serial is fed by the simulator and no serial is passed as an argument; every run must end
  // with exit code 0 and publish no records.
  for (const std::string serial : {"", "../x", "a/b", "1234 5678"}) {
    SCOPED_TRACE(serial);
    probe->clear();
    device.set_value(6, serial);
    start_program({path, "usb-1.2"});
    EXPECT_EQ(program->wait(10s), 0);
    EXPECT_TRUE(wait_for_log("error", "no proper serial number received from incubator"));
    EXPECT_TRUE(published_no_records());
  }
}

TEST_F(IncubatorProgramTest, H417NicknameBetweenDeviceAndModel) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  const std::string serial = "3164AB0001";
  device->set_value("GetNickName", "\"Bench-1\"");
  device->set_stores_nickname(true);
  start_program({address, "8080"});
  EXPECT_EQ(logger_id, "incubator_device_" + address);
  ASSERT_TRUE(wait_for_state("idle"));
  ASSERT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Bench-1"; }));
  // The count before the nickname changes, so that exactly one new data publication is expected
  // for it.
  const std::size_t published = probe->on(proc() + "/data").size();
  device->set_value("GetNickName", "\"Bench-2\"");
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Bench-2"; }, 3s));
  // An unchanged nickname is not published again.
  const std::size_t beats = probe->on(proc() + "/heartbeat").size();
  // Two more heartbeats give the unchanged nickname time to be published again if it were.
  ASSERT_TRUE(wait_for([&] { return probe->on(proc() + "/heartbeat").size() >= beats + 2; }));
  EXPECT_EQ(probe->on(proc() + "/data").size(), published + 1);

  // From here the program runs with its REST interface on the returned port.
  const std::uint16_t rest = start_running();
  const std::string name = "Devices/" + serial + "/Name";
  EXPECT_EQ(item_value(rest, name), "Bench-2");
  command({{"command", "set_nickname"}, {"parameter", {{"nickname", "Lab-3"}}}});
  ASSERT_TRUE(wait_for([&] { return device->count("SetNickName") >= 1; }));
  EXPECT_EQ(device->parameters("SetNickName").front(), R"(["Lab-3"])");
  ASSERT_TRUE(wait_for([&] { return item_value(rest, name) == "Lab-3"; }));
  EXPECT_EQ(item(rest, name).at("metadata").at("writable"), true);
  EXPECT_EQ(item_value(rest, "Units/" + serial + "/Name"), "Lab-3");
  EXPECT_TRUE(wait_for([&] { return metadata().value("nickname", "") == "Lab-3"; }));

  // A device that refuses keeps its own nickname; the model keeps the written text.
  device->set_result("SetNickName", R"({"ErrorCode":1})");
  command({{"command", "set_nickname"}, {"parameter", {{"nickname", "Lab-4"}}}});
  EXPECT_TRUE(wait_for_log("error", "failed to write nickname to device"));
  // Both Names were written: the device and the unit listener each tried once.
  EXPECT_TRUE(wait_for([&] { return device->count("SetNickName") == 3; }));
  // The refused write leaves the published nickname at the device's "Lab-3".
  EXPECT_EQ(metadata().value("nickname", ""), "Lab-3");
  shutdown();
}

}  // namespace

namespace {

TEST_F(IncubatorProgramTest, LostH417EndsAsAnUnexpectedFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "port 8080 on a loopback alias needs root";
  std::string address;
  auto device = on_fixed_port<sim::H417Simulator>(8080, address);
  ASSERT_TRUE(device);
  start_program({address, "8080"});
  ASSERT_TRUE(wait_for_state("idle"));
  const std::string process = proc();
  // Destroying the simulator takes the device away without the line being unplugged.
  device.reset();
  // Unlike the unplugged Orlenta, which exits 0, a lost H417 ends the program with exit code 1.
  EXPECT_EQ(program->wait(15s), 1);
  EXPECT_TRUE(wait_for([&] {
    // Looks for an error log record whose message starts with "unexpected failure: ".
    for (const auto& payload : payloads(ROOT + "/log/live/error/" + logger_id)) {
      if (payload.is_object() && payload.value("message", "").rfind("unexpected failure: ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_FALSE(log_has("info", "incubator disconnected. Exiting..."));
  // Even on this failure the program clears its data and heartbeat records.
  expect_records_cleared(process);
}

}  // namespace

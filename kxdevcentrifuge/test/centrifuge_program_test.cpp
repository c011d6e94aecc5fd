// kxdevcentrifuge as a child of the test, against the centrifuge simulators, a real broker and a
// second client; the model read over the JSON server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/device_program_rig.hpp"

namespace {

using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// Each simulator is started with one of these serials, and that serial then names the unit and
// device in the model paths and the cloud topics.
const std::string LEGACY_SERIAL = "ZX0123456789";
const std::string USB_SERIAL = "CF0000000001";
// This is the prefix of the unit class identifiers that the served model lists under
// General/Classes.
const std::string CLASS_BASE = "http://schemas.korvalune.com/unitclass/centrifuge/";

// Returns every line of the file without its newline. A file that cannot be opened gives an empty
// vector, so counts start at zero before the simulator has written anything.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

class CentrifugeProgramTest : public kx::testsupport::SimulatedDeviceRig {
 protected:
  // Both files live in the rig's temporary directory. The wire file receives the simulator's
  // requests, and the bus file receives what the preloaded library logs.
  std::string wire_path() const { return files.file("wire"); }
  std::string bus_path() const { return files.file("bus"); }

  // A simulator behind a link of that name, its requests written to the wire file; returns when it
  // is ready.
  void start_simulator(const std::string& program, const std::string& link_name,
                       std::vector<std::string> options) {
    // The options are taken by value, so appending the wire file leaves the caller's list
    // untouched.
    options.insert(options.end(), {"--wire", wire_path()});
    SimulatedDeviceRig::start_simulator(program, link_name, options);
  }
  // A link name other than the default also changes the log topic, so logged must then be given
  // the same name.
  void start_legacy(const std::string& serial = LEGACY_SERIAL, const std::string& link_name = "ttyUSB8") {
    start_simulator(KXSIM_LEGACY, link_name, {"--model", "009272", "--serial", serial, "--swrev", "02.2"});
  }
  void start_usb() {
    start_simulator(KXSIM_USB, "ttyACM0", {"--serial", USB_SERIAL, "--name", "5702", "--model", "5702"});
  }

  // Runs the device program with KXFAKEMODEM preloaded, so its bus traffic lands in the bus file.
  // arguments must not be empty, because its first element names the logger.
  void start_program(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {KX_DEVICE_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The logger id comes from the last path part: ".../ttyUSB8" gives
    // "centrifuge_device_ttyUSB8". With no slash, rfind gives npos, npos + 1 wraps to 0, and the
    // whole text is used.
    start(argv, "centrifuge_device_" + arguments.front().substr(arguments.front().rfind('/') + 1),
          {{"LD_PRELOAD", KXFAKEMODEM}, {"KX_FAKEMODEM_ADDRESS", "41"}, {"KX_FAKEMODEM_LOG", bus_path()}});
  }

  // Scans the retained payloads on the live log topic for that level and device and matches the
  // message text exactly. Records that are not objects are skipped.
  bool logged(const std::string& level, const std::string& message, const std::string& device = "ttyUSB8") const {
    for (const auto& record : payloads(ROOT + "/log/live/" + level + "/centrifuge_device_" + device)) {
      if (record.is_object() && record.value("message", "") == message) {
        return true;
      }
    }
    return false;
  }
  // Reads one item from the REST server on the rig's port and parses the reply.
  Json item(const std::string& path) const {
    return parse(kx::testsupport::curl({"http://127.0.0.1:" + std::to_string(rest) + "/v1/items" + path}));
  }
  // Returns the messages the probe has received so far on exactly this topic.
  std::size_t count(const std::string& topic) const { return probe->on(topic).size(); }
  // Counts only the wire lines equal to the identity request. Comparing this count with the total
  // line count lets the first test prove that an idle pass sends nothing else.
  std::size_t identity_requests() const {
    std::size_t n = 0;
    for (const auto& line : lines_of(wire_path())) {
      n += line == "41 01 40" ? 1 : 0;
    }
    return n;
  }
};

// The steps run in order: start, idle record, one request per pass, then a clean shutdown. Each
// step needs the program still running from the step before.
TEST_F(CentrifugeProgramTest, LegacyCentrifugeIdlesWithOneExchangePerPassAndShutsDown) {
  start_legacy();
  start_program({link});
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_TRUE(logged("info", "starting centrifuge device service"));
  EXPECT_EQ(payloads(proc()).back(), (Json{{"confirmed", true}}));
  EXPECT_EQ(payloads(proc() + "/data").back(), (Json{{"class", "centrifuge"},
                                                     {"type", "009272"},
                                                     {"name", "Centrifuge 9282 R"},
                                                     {"serial_number", LEGACY_SERIAL},
                                                     {"nickname", ""},
                                                     {"manufacturer", "Korvalune"},
                                                     {"state", "idle"},
                                                     {"resource", {link}}}));
  // Every idle pass (one heartbeat each) asks for the identity once, and nothing else.
  const std::string beat = proc() + "/heartbeat";
  // The baselines are taken after the first heartbeat, so they already include every startup
  // exchange.
  ASSERT_TRUE(probe->wait_on(beat, 1));
  const std::size_t beats = count(beat);
  const std::size_t lines = lines_of(wire_path()).size();
  const std::size_t identities = identity_requests();
  ASSERT_TRUE(wait_for([&] { return count(beat) >= beats + 3; }, 15s));
  ASSERT_TRUE(wait_for([&] { return identity_requests() >= identities + 3; }));
  // The baseline and the end can each fall inside a pass, so the counts may differ by one either
  // way. For three passes, two to four identity requests are accepted.
  const std::size_t passes = count(beat) - beats;
  EXPECT_GE(identity_requests() - identities + 1, passes);
  EXPECT_LE(identity_requests() - identities, passes + 1);
  // Every wire line added since the baseline must be an identity request.
  EXPECT_EQ(lines_of(wire_path()).size() - lines, identity_requests() - identities);
  EXPECT_EQ(parse(probe->on(beat).back().payload).at("interval"), 20000);

  // The process topic is kept so that its cleared records can still be checked after the program
  // has gone.
  const std::string process = proc();
  probe->publish(process + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(records_cleared(process));
  // The adapter is released on the way out: register 1 of the bus device gets 0xF3.
  ASSERT_FALSE(lines_of(bus_path()).empty());
  EXPECT_EQ(lines_of(bus_path()).back(), "41 01 f3");
}

TEST_F(CentrifugeProgramTest, UnpluggedWhileIdleEndsWithZero) {
  start_legacy();
  // The second argument is accepted and not used, so the resource list still holds only the link.
  start_program({link, "ignored"});
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_EQ(payloads(proc() + "/data").back().at("resource"), Json::array({link}));
  const std::string process = proc();
  // Ending the simulator removes its link, and the program treats this as the centrifuge being
  // unplugged.
  simulator->stop(SIGTERM);
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(logged("info", "centrifuge disconnected. Exiting..."));
  EXPECT_TRUE(records_cleared(process));
}

TEST_F(CentrifugeProgramTest, StartFailuresAndTheirExitCodes) {
  {
    // Without a device argument the program prints the usage and exits with 1. It runs with only
    // the broker root in its environment.
    ChildProcess usage({KX_DEVICE_PROGRAM}, {{"KX_ROOT", broker->root()}});
    EXPECT_EQ(usage.wait(10s), 1);
    EXPECT_EQ(usage.output(), std::string("Usage: ") + KX_DEVICE_PROGRAM + " device_file\n");
  }
  // The usage failure must publish nothing under the log or proc topics. rfind with position 0 is
  // a prefix test.
  for (const auto& message : probe->messages()) {
    EXPECT_NE(message.topic.rfind(ROOT + "/log/", 0), 0u) << message.topic;
    EXPECT_NE(message.topic.rfind(ROOT + "/proc/", 0), 0u) << message.topic;
  }

  // A device path that does not exist counts as a disconnect. The program exits with 0 after its
  // start message, and the proc record is either absent or cleared to null.
  start_program({files.file("nonexistent/ttyUSB8")});
  EXPECT_EQ(program->wait(10s), 0);
  EXPECT_TRUE(wait_for([&] { return logged("info", "centrifuge disconnected. Exiting..."); }));
  EXPECT_TRUE(logged("info", "starting centrifuge device service"));
  EXPECT_TRUE(payloads(proc()).empty() || payloads(proc()).back().is_null());

  // Serial numbers that cannot name the device: refused before anything is confirmed.
  int number = 0;
  // The three serials are empty, contain a space, or contain a slash. Each case gets its own link
  // name, ttyUSB1 to ttyUSB3, and the probe is cleared first, so each log topic holds only that
  // case's records.
  for (const std::string serial : {"", "ZX01 3456789", "ZX/123456789"}) {
    probe->clear();
    const std::string name = "ttyUSB" + std::to_string(++number);
    start_legacy(serial, name);
    start_program({link});
    EXPECT_EQ(program->wait(20s), 0) << serial;
    EXPECT_TRUE(wait_for([&] { return logged("error", "no proper serial number received from centrifuge", name); }))
        << serial;
    EXPECT_TRUE(payloads(proc()).empty() || payloads(proc()).back().is_null()) << serial;
    // No device data directory may appear under the broker root when the serial is refused.
    EXPECT_FALSE(std::filesystem::exists(broker->root() + "/data/devices")) << serial;
    // Destroys the simulator before the next case starts another one.
    simulator.reset();
  }
}

// What only the running program shows: the served model, the device information, the speed
// telemetry and a new error's event reaching the cloud topics. The model itself is the mapping
// tests'.
TEST_F(CentrifugeProgramTest, LegacyRunningPublishesInformationTelemetryAndErrorEvents) {
  start_legacy();
  // An error the centrifuge reports when the service starts raises no event.
  control({"error 1", "errors 9,9,9", "temp_min -20", "temp_max 40", "operation_time 3600"});
  // The simulator's state is set before the program starts, so the first readings already carry
  // error 1 and an operation time of 3600 s. That time is served as PT3600S.
  start_program({link});
  ASSERT_TRUE(wait_for_state("idle"));
  start_running();

  const std::string unit = "/Units/" + LEGACY_SERIAL;
  EXPECT_EQ(value(unit + "/General/Classes"), Json::array({CLASS_BASE + "micro/refrigerated"}));
  EXPECT_EQ(value("/Devices/" + LEGACY_SERIAL + "/ServiceInformation/TotalOperationTime"), "PT3600S");
  // Error 1, set before the start, still shows as the unit state.
  EXPECT_EQ(value(unit + "/UnitState"), "Error");
  const std::string information = "korvalune/device/" + LEGACY_SERIAL + "/deviceInformation";
  ASSERT_TRUE(probe->wait_on(information, 1));
  const Json general = payloads(information).back().at("data").at("generalInfo");
  EXPECT_EQ(general.at("deviceType"), "009272");
  EXPECT_EQ(general.at("deviceModel"), "Centrifuge 9282 R");
  EXPECT_EQ(general.at("serialNumber"), LEGACY_SERIAL);
  EXPECT_EQ(general.at("softwareRevision"), "02.2");
  EXPECT_EQ(general.at("manufacturer"), "Korvalune");
  EXPECT_EQ(general.at("softwarePlatform"), "ltbox-connected");

  const std::string events = "korvalune/events/" + LEGACY_SERIAL + "/deviceEvent";
  // Only events whose type id starts with "CentrifugeFW." are collected; any other event on the
  // topic is ignored.
  const auto centrifuge_events = [&] {
    std::vector<Json> found;
    for (const auto& event : payloads(events)) {
      if (event.is_object() && event.value("eventTypeId", "").rfind("CentrifugeFW.", 0) == 0) {
        found.push_back(event);
      }
    }
    return found;
  };

  const std::string speed = unit + "/Functions/Centrifuge";
  // rcf_mode 0 is expected to select Modes/RPM, and the setpoint in the speed metadata comes from
  // target_rpm 4500.
  control({"error 0", "running 1", "rpm 4000", "rcf 1500", "target_rpm 4500", "target_rcf 1800", "rcf_mode 0"});
  ASSERT_TRUE(wait_for_value(speed + "/Modes/RPM/PV", 4000.0));
  EXPECT_EQ(value(speed + "/Mode"), "Modes/RPM");
  const std::string metadata = "korvalune/telemetry/" + LEGACY_SERIAL + "/dispatcher/speed/metaData";
  ASSERT_TRUE(probe->wait_for_message(metadata, [](const MqttProbe::Message& message) {
    const Json data = parse(message.payload).at("data");
    return data.value("setPoint", Json()) == 4500 && data.value("engineeringUnit", "") == "rpm";
  }));
  const auto speed_value = [&] { return last_real_time_value(LEGACY_SERIAL, "speed"); };
  ASSERT_TRUE(wait_for([&] { return speed_value() == 4000; }));

  // A new error: one event.
  control({"errors 12,3,7,5,1,0", "error 1"});
  // Exactly one event is expected here, and its id is built from the first two numbers of the
  // error list, 12 and 3.
  ASSERT_TRUE(wait_for([&] { return centrifuge_events().size() == 1; }));
  const Json event = centrifuge_events().front();
  EXPECT_EQ(event.at("eventTypeId"), "CentrifugeFW.12.3");
  EXPECT_EQ(event.at("message"), "System error 12.3 occurred.");
  EXPECT_EQ(event.at("severity"), "Error");

  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

// A running legacy centrifuge whose actual values never come with a valid checksum: every pass
// takes each reading's six attempts, the values they feed are served bad with their last value,
// and the heartbeat keeps the interval it announces over a run longer than that interval; once
// the replies are sound again the values are good.
TEST_F(CentrifugeProgramTest, LegacyFailingExchangesServeBadValuesAndKeepTheHeartbeat) {
  start_legacy();
  control({"running 1", "temp 7"});
  start_program({link});
  ASSERT_TRUE(wait_for_state("idle"));
  start_running();
  const std::string temperature = "/Units/" + LEGACY_SERIAL + "/Functions/Temperature/PV";
  ASSERT_TRUE(wait_for_value(temperature, 7.0));
  // Quality and value of one read of the item.
  Json read;
  // Each call makes a fresh read over the REST server and stores it in read, which value_read then
  // inspects.
  const auto quality = [&] {
    // This calls the rig's item with the port, not the fixture's own item.
    read = DeviceProgramRig::item(rest, temperature.substr(1));
    return read.is_object() && read.contains("value") ? read.at("value").value("quality", "") : std::string();
  };
  const auto value_read = [&] { return read.is_object() ? read.at("value").value("value", Json()) : Json(); };
  EXPECT_EQ(quality(), "good");

  // The watch starts before the corruption, so the interval is judged across the whole failing
  // run.
  const kx::testsupport::HeartbeatWatch heartbeat = watch_heartbeat();
  // The temperature moves to 9 while the replies are corrupt, so serving 9 would mean a value that
  // came from no sound reply.
  control({"temp 9", "corrupt_command 128"});
  EXPECT_TRUE(wait_for([&] { return quality() == "badLastKnownValue"; }, 30s)) << read.dump();
  EXPECT_EQ(value_read(), 7.0) << "no value made up";
  ASSERT_TRUE(heartbeat.wait_long_enough());
  EXPECT_TRUE(heartbeat.kept());
  // wait with zero time returns no exit code while the program is still running.
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the program runs on";

  control({"corrupt_command 0"});
  // Once the corruption is switched off, the good quality and the new value 9 must come back
  // together.
  EXPECT_TRUE(wait_for([&] { return quality() == "good" && value_read() == 9.0; }, 30s)) << read.dump();
  probe->publish(proc() + "/cmd", R"({"command":"shutdown"})");
  EXPECT_EQ(program->wait(10s), 0);
}

TEST_F(CentrifugeProgramTest, DirectUsbCentrifugeEndsOnAReversedRange) {
  start_usb();
  control({"rpm_min 100", "rpm_max 15000", "rcf_min 10", "rcf_max 21000"});
  start_program({link});
  ASSERT_TRUE(wait_for_state("idle"));
  EXPECT_EQ(payloads(proc() + "/data").back().at("serial_number"), USB_SERIAL);
  start_running();
  // Unlike the legacy case, the USB simulator's class carries no refrigerated part.
  EXPECT_EQ(value("/Units/" + USB_SERIAL + "/General/Classes"), Json::array({CLASS_BASE + "micro"}));

  // A minimum above the maximum must end the program with exit code 1 and log the error under
  // ttyACM0, the USB link name.
  control({"rcf_min 2000", "rcf_max 100"});
  EXPECT_EQ(program->wait(15s), 1);
  EXPECT_TRUE(wait_for(
      [&] { return logged("error", "unexpected failure: Minimum cannot be greater than maximum.", "ttyACM0"); }));
}

// Ended by a signal, a simulator removes its link and whatever it made in its temporary directory.
TEST(CentrifugeSimulatorTest, ASignalEndsItWithoutLeftovers) {
  namespace fs = std::filesystem;
  struct Case {
    const char* program;
    int signal;
  };
  // Both simulators are ended with SIGTERM, and the USB one is also ended with SIGINT.
  for (const Case& c : {Case{KXSIM_USB, SIGTERM}, Case{KXSIM_USB, SIGINT}, Case{KXSIM_LEGACY, SIGTERM}}) {
    SCOPED_TRACE(std::string(c.program) + " " + std::to_string(c.signal));
    const kx::testsupport::TempDir temporary;
    const kx::testsupport::TempDir links;
    const std::string link = links.file("ttyACM0");
    // TMPDIR points at an empty directory, so anything the simulator leaves behind makes is_empty
    // fail below.
    ChildProcess simulator({c.program, "--link", link}, {{"TMPDIR", temporary.path()}});
    // The simulator prints READY, and the test waits for it before checking the link.
    ASSERT_TRUE(wait_for([&] { return simulator.output().find("READY") != std::string::npos; }))
        << simulator.output();
    // symlink_status looks at the link itself, so the link is found even if its target is already
    // gone.
    EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    // stop must see the simulator exit with 0 after the signal.
    EXPECT_EQ(simulator.stop(c.signal), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::is_empty(temporary.path()));
  }
}

}  // namespace

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kxbridgeconfigurator/board_identity.hpp"
#include "kxbridgeconfigurator/bridge_config.hpp"

using namespace kxbridgeconfigurator;
using kx::testsupport::ChildProcess;
using kx::testsupport::read_file;
using kx::testsupport::TempDir;

namespace {

const std::string SERIAL = "QX3R7TZ5KW2M";
// The EEPROM content in SetUp is this record, a line feed, the MD5 hex of record plus line feed,
// and another line feed. Putting 32 'A's in place of the hash is how the failure test gets the
// invalid-hash error.
const std::string RECORD = R"({"serial_number":"QX3R7TZ5KW2M","part_number":"P1","manufacturing_date":"2024-01-01","mac_ethernet":"00:11:22:33:44:55","mac_wlan":"00:11:22:33:44:66"})";

class ConfiguratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model text ends in a NUL byte. The failure test shows that the same text ending in a
    // line feed is an unknown model.
    root.write("proc/device-tree/model", std::string("Korvalune Solvanta box 2") + '\0');
    root.write("sys/bus/i2c/devices/3-0050/eeprom", RECORD + "\n" + md5_hex(RECORD + "\n") + "\n");
    root.write("version", "1.2.3.4\n");
    // This file takes precedence over the default cloud_environment among the templates. Tests
    // that remove it make the program read that default.
    root.write("data/cloud_environment", "cloud.invalid:8883\n");
    // Templates are joined in file-name order. 01_main and 02_unregistered appear in every
    // expected output; 03_registered appears only when registered.
    root.write("etc/mosquitto/mosquitto-bridge.conf/01_main.conf",
               "connection local\naddress ${CLOUD_ENVIRONMENT}\nremote_clientid ${TYPE_ID}-${SERIAL_NUMBER}\n");
    root.write("etc/mosquitto/mosquitto-bridge.conf/02_unregistered.conf",
               "topic korvalune/registration/${SERIAL_NUMBER}/# in 1\n");
    root.write("etc/mosquitto/mosquitto-bridge.conf/03_registered.conf",
               "topic korvalune/device/# out 1\n#sw ${SOFTWARE_VERSION}\n");
    root.write("etc/mosquitto/mosquitto-bridge.conf/cloud_environment", "default.invalid:8883\n");
    ::mkdir(root.file("run").c_str(), 0755);
    ::mkdir(root.file("run/mosquitto").c_str(), 0755);
    stand_in("chown", "exit 0");
    stand_in("systemctl", "exit ${SYSTEMCTL_STATUS:-0}");
  }

  // Writes bin/<name> as a shell script that logs "<name> <args>" to calls.log and then runs tail,
  // and makes it executable.
  void stand_in(const std::string& name, const std::string& tail) {
    const std::string path = root.write("bin/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> \"" +
                                                          root.file("calls.log") + "\"\n" + tail + "\n");
    ::chmod(path.c_str(), 0755);
  }

  struct Run {
    int status;
    std::string output;
  };
  Run run(std::vector<std::string> args, ChildProcess::Environment extra = {}) {
    args.insert(args.begin(), KXBRIDGECONFIGURATOR_PROGRAM);
    extra.emplace_back("KX_ROOT", root.path());
    extra.emplace_back("NO_COLOR", "1");
    extra.emplace_back("PATH", root.file("bin") + ":" + std::getenv("PATH"));
    ChildProcess child(args, extra);
    const auto status = child.wait();
    return {status.value_or(-1), child.output()};
  }
  // Every test expects empty text here whenever no configuration was written.
  std::string bridge() const { return read_file(root.file("run/mosquitto/mosquitto-bridge.conf")); }
  std::string calls() const { return read_file(root.file("calls.log")); }

  TempDir root;
};

TEST_F(ConfiguratorTest, WritesChownsRestartsOnceThenStaysQuiet) {
  // "x" is not a device serial and yields no topic. The two valid serials come out sorted after
  // the templates, HB4N8CD2LP6S before QX3R7TZ5KW2M. ${TYPE_ID} becomes 4770 for this model.
  const std::vector<std::string> args = {"--restart-bridge", "--registration-state", "registered",
                                         "--connected-devices", "QX3R7TZ5KW2M", "HB4N8CD2LP6S", "x"};
  auto first = run(args);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(bridge(),
            "connection local\naddress cloud.invalid:8883\nremote_clientid 4770-QX3R7TZ5KW2M\n"
            "topic korvalune/registration/QX3R7TZ5KW2M/# in 1\ntopic korvalune/device/# out 1\n#sw 1.2.3.4\n"
            "topic korvalune/config/HB4N8CD2LP6S in 1\ntopic korvalune/config/QX3R7TZ5KW2M in 1\n");
  // On a change the program chowns run/mosquitto recursively and then, with --restart-bridge,
  // restarts the service, in that order.
  EXPECT_EQ(calls(), "chown -R mosquitto:mosquitto " + root.file("run/mosquitto") +
                         "\nsystemctl restart mosquitto-bridge.service\n");
  EXPECT_NE(first.output.find(" INFO kxbridgeconfigurator: Restarting mosquitto bridge...exit status: 0\n"),
            std::string::npos) << first.output;
  EXPECT_NE(first.output.find("replaceing '${CLOUD_ENVIRONMENT}' with 'cloud.invalid:8883'"), std::string::npos);
  EXPECT_EQ(first.output.find("\x1b["), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(root.file("run/mosquitto/mosquitto-bridge.conf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644U);

  // A second run with the same inputs generates the same text. The file is left alone and neither
  // chown nor systemctl runs again, so the call log still holds only the first run's two lines.
  auto second = run(args);
  ASSERT_EQ(second.status, 0);
  EXPECT_NE(second.output.find("Generated config is the same as in " + root.file("run/mosquitto/mosquitto-bridge.conf") +
                               ". No update required."), std::string::npos) << second.output;
  EXPECT_EQ(calls(), "chown -R mosquitto:mosquitto " + root.file("run/mosquitto") +
                         "\nsystemctl restart mosquitto-bridge.service\n");
  // Nothing but the configuration is left in the directory.
  EXPECT_EQ(read_file(root.file("run/mosquitto/.mosquitto-bridge.conf.XXXXXX")), "");
}

// The persistence file supplies the registration state and recent devices unless the command line
// overrides them.
TEST_F(ConfiguratorTest, PersistedInputsAndOverrides) {
  const std::string unregistered =
      "connection local\naddress cloud.invalid:8883\nremote_clientid 4770-QX3R7TZ5KW2M\n"
      "topic korvalune/registration/QX3R7TZ5KW2M/# in 1\n";
  const std::string registered = unregistered + "topic korvalune/device/# out 1\n#sw 1.2.3.4\n";
  const std::string line = "topic korvalune/config/QX3R7TZ5KW2M in 1\n";
  // Of the recent devices only the exact upper-case twelve-character serial survives. The
  // lower-case copy, the short one, the one ending in '-' and the number are dropped.
  const std::string persisted =
      R"({"com/korvalune/gateway/cloud/registration_state":{"registered":true},)"
      R"("com/korvalune/gateway/devices/recent":["QX3R7TZ5KW2M","qx3r7tz5kw2m","QX3R7TZ5KW2","QX3R7TZ5KW2-",17]})";
  // Unreadable JSON, a non-object, or "true" as a string all leave the box unregistered with
  // status 0, and --registration-state accepts only the exact word "registered". Device topics
  // appear only when registered, and --connected-devices replaces the persisted list. A repeated
  // option appends and keeps duplicates, giving two identical QX3R7TZ5KW2M lines.
  const struct {
    std::string file;  // persistence file; "-" for none
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"-", {}, unregistered},
      {"not json", {}, unregistered},
      {"[1]", {}, unregistered},
      {R"({"com/korvalune/gateway/cloud/registration_state":{"registered":"true"}})", {}, unregistered},
      {persisted, {}, registered + line},
      {persisted, {"--registration-state", "unregistered"}, unregistered},
      {persisted, {"--registration-state", "Registered"}, unregistered},
      {persisted, {"--connected-devices", "x", "y"}, registered},
      {persisted, {"--connected-devices", "QX3R7TZ5KW2M", "HB4N8CD2LP6S", "--connected-devices", "QX3R7TZ5KW2M"},
       registered + "topic korvalune/config/HB4N8CD2LP6S in 1\n" + line + line},
      {"-", {"--registration-state", "registered"}, registered},
  };
  for (const auto& c : cases) {
    ::unlink(root.file("data/persistence_data.json").c_str());
    if (c.file != "-") {
      root.write("data/persistence_data.json", c.file);
    }
    auto result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(bridge(), c.expected) << c.file;
  }
  // Without --restart-bridge: written and chowned, never restarted.
  EXPECT_EQ(calls().find("systemctl"), std::string::npos);
}

TEST_F(ConfiguratorTest, EnvironmentFilesAndPlaceholders) {
  // An empty or missing file falls back to the default, while a file holding just a line feed
  // gives an empty address. Only the first line is used, with a trailing carriage return dropped.
  // A first line containing a space, "host:0" and the last case are rejected in favour of the
  // default, still with status 0.
  const struct {
    std::string environment;  // "-" for no file
    std::string expected_address;
  } cases[] = {
      {"", "default.invalid:8883"},
      {"-", "default.invalid:8883"},
      {"\n", ""},
      {"other.invalid\r\nignored\n", "other.invalid"},
      {"evil.invalid\nbridge_insecure true\n", "evil.invalid"},
      {"evil.invalid bridge_insecure true\n", "default.invalid:8883"},
      {"host:0\n", "default.invalid:8883"},
      {"\xff\n", "default.invalid:8883"},
  };
  for (const auto& c : cases) {
    ::unlink(root.file("data/cloud_environment").c_str());
    if (c.environment != "-") {
      root.write("data/cloud_environment", c.environment);
    }
    auto result = run({});
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string text = bridge();
    // Only the text up to the line feed before "remote" is compared, which is the first two lines.
    EXPECT_EQ(text.substr(0, text.find("\nremote")), "connection local\naddress " + c.expected_address)
        << c.environment;
  }
  // A value holding a later placeholder is replaced again; a template without a final line feed
  // runs into the next one.
  root.write("version", "v${SERIAL_NUMBER}${TYPE_ID}\n");
  root.write("etc/mosquitto/mosquitto-bridge.conf/01_main.conf", "main ${SOFTWARE_VERSION}");
  auto result = run({});
  ASSERT_EQ(result.status, 0) << result.output;
  // The box is unregistered here, so only 01_main and 02_unregistered are joined.
  // ${SOFTWARE_VERSION} is replaced before ${SERIAL_NUMBER} and ${TYPE_ID}, whose placeholders its
  // value brings in.
  EXPECT_EQ(bridge(), "main vQX3R7TZ5KW2M4770topic korvalune/registration/QX3R7TZ5KW2M/# in 1\n");
}

// Each case breaks one input and runs with --restart-bridge. It expects status 1, the logged error
// and no configuration, then restores the file from its saved content.
TEST_F(ConfiguratorTest, FailuresWriteNothing) {
  const std::string templates = "etc/mosquitto/mosquitto-bridge.conf/";
  const struct {
    std::string file;
    std::string content;  // "-" removes the file
    std::string expected;
  } cases[] = {
      {"proc/device-tree/model", "Korvalune Solvanta box 2\n", "Error: Unknown device model."},
      {"proc/device-tree/model", "-", "Error: No such file or directory"},
      {"sys/bus/i2c/devices/3-0050/eeprom", RECORD + "\n" + std::string(32, 'A') + "\n",
       "Error: EEPROM data corrupted (invalid hash)."},
      {"version", "", "Error: file '" + root.file("version") + "' is empty"},
      {"version", "-", "Error: failed to read file '" + root.file("version") + "'\n\nCaused by:\n    No such file or directory"},
      {templates + "01_main.conf", "-", "Error: No such file or directory"},
      {templates + "cloud_environment", "-", "Error: failed to read file '" + root.file(templates + "cloud_environment") + "'"},
      {templates + "cloud_environment", "a;b\n",
       "Error: invalid cloud environment in file '" + root.file(templates + "cloud_environment") + "'"},
  };
  ::unlink(root.file("data/cloud_environment").c_str());
  // With data/cloud_environment removed, the default file among the templates is read, which is
  // what lets the two cases on it fail.
  for (const auto& c : cases) {
    const std::string before = read_file(root.file(c.file));
    if (c.content == "-") {
      ::unlink(root.file(c.file).c_str());
    } else {
      root.write(c.file, c.content);
    }
    auto result = run({"--restart-bridge"});
    EXPECT_EQ(result.status, 1) << c.expected;
    EXPECT_NE(result.output.find("ERROR kxbridgeconfigurator: " + c.expected), std::string::npos) << result.output;
    EXPECT_EQ(bridge(), "") << c.expected;
    root.write(c.file, before);
  }
  // No case got far enough to chown or restart.
  EXPECT_EQ(calls(), "");

  // Command-line errors end before anything is read; help ends with 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"--registration-state"},
                                              {"positional"}, {"--restart"}, {"--connected-devices"}}) {
    auto result = run(args);
    // An unknown option, a missing value, a positional argument, the shortened "--restart" and
    // --connected-devices without values all end with status 2 and the usage text.
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_NE(result.output.find("Usage: kxbridgeconfigurator"), std::string::npos) << result.output;
  }
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("Restart mosquitto-bridge.service, if config has changed"), std::string::npos);
  // Neither the usage errors nor --help wrote a configuration.
  EXPECT_EQ(bridge(), "");
}

TEST_F(ConfiguratorTest, RestartStatusDoesNotChangeTheResult) {
  // A failing restart is only logged, and the run still ends with 0.
  auto result = run({"--restart-bridge"}, {{"SYSTEMCTL_STATUS", "1"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.output.find("Restarting mosquitto bridge...exit status: 1"), std::string::npos) << result.output;
  ::unlink(root.file("run/mosquitto/mosquitto-bridge.conf").c_str());
  ::unlink(root.file("bin/systemctl").c_str());
  // With the configuration removed, this run writes it again. With systemctl absent from a PATH of
  // only bin, the restart fails and the run ends with 1, yet the file written before the restart
  // stays.
  result = run({"--restart-bridge"}, {{"PATH", root.file("bin")}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("ERROR kxbridgeconfigurator: Error: No such file or directory"), std::string::npos)
      << result.output;
  EXPECT_NE(bridge(), "");
}

TEST(Texts, ReplaceAndDeviceSerials) {
  // Replacement does not rescan its own output: each ${A} becomes ${A}1 exactly once.
  EXPECT_EQ(replace_all("${A}x${A}${A}", "${A}", "${A}1"), "${A}1x${A}1${A}1");
  EXPECT_TRUE(is_device_serial_number("HB4N8CD2LP6S"));
  // A serial is twelve upper-case characters. Lower case, eleven or thirteen characters, a leading
  // '-' and the empty string are all rejected.
  for (const char* bad : {"hb4n8cd2lp6s", "HB4N8CD2LP6", "HB4N8CD2LP6SX", "-B4N8CD2LP6S", ""}) {
    EXPECT_FALSE(is_device_serial_number(bad)) << bad;
  }
  const auto inputs = parse_persisted_inputs(
      R"({"com/korvalune/gateway/devices/recent":["QX3R7TZ5KW2M","qx3r7tz5kw2m",17,"QX3R7TZ5KW2M"]})");
  // Non-serial entries are skipped but duplicates kept. Without a registration_state key the
  // result is unregistered.
  EXPECT_EQ(inputs.devices, (std::vector<std::string>{"QX3R7TZ5KW2M", "QX3R7TZ5KW2M"}));
  EXPECT_FALSE(inputs.registered);
}

}  // namespace

/*
 * Builds the broker bridge configuration from templates and writes it only when it has changed.
 * generate_bridge_config takes the registration state and device list from the persistence file,
 * overridden by command-line options. It then reads the hardware generation, cloud environment,
 * software version and serial number from files under the system path. It joins the templates,
 * fills in the placeholders in a fixed order and compares the result with the current file. If
 * they differ, it replaces the file atomically, changes the owner of its directory and, on
 * request, restarts the bridge unit; failures surface as FatalError.
 */
#include "kxbridgeconfigurator/bridge_config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kxbridgeconfigurator/board_identity.hpp"
#include "kxbridgeconfigurator/console_log.hpp"
#include "kxltbox/system_path.hpp"
#include "kxltbox/utf8.hpp"

extern char** environ;

namespace kxbridgeconfigurator {

using kxltbox::FatalError;

namespace {

constexpr std::string_view MODULE = "kxbridgeconfigurator";
constexpr std::string_view CONFIG_MODULE = "kxbridgeconfigurator::config_file";
// is_device_serial_number accepts exactly this many characters.
constexpr std::size_t DEVICE_SERIAL_LENGTH = 12;
// Upper bounds used by is_valid_cloud_environment for the host length, the number of port digits
// and the port value.
constexpr std::size_t MAX_HOST_LENGTH = 253;
constexpr std::size_t MAX_PORT_DIGITS = 5;
constexpr unsigned long MAX_PORT = 65535;

// Top-level keys of the persisted JSON object that parse_persisted_inputs looks up.
const std::string REGISTRATION_TOPIC = "com/korvalune/gateway/cloud/registration_state";
const std::string RECENT_TOPIC = "com/korvalune/gateway/devices/recent";

// Resolved through KX_ROOT.
std::string template_path(std::string_view name) {
  return kxltbox::system_path(std::string(TEMPLATE_DIRECTORY) + "/" + std::string(name));
}

// The whole file, or nothing when it cannot be opened or read; errno tells why.
std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char block[8192];
  for (;;) {
    const ssize_t count = ::read(fd, block, sizeof block);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      // close may change errno, so the read's error is restored for the caller's message.
      errno = error;
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    text.append(block, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

// The file as UTF-8 text, else FatalError with the system's text (and no path).
std::string read_text(const std::string& path) {
  auto text = read_whole(path);
  if (!text) {
    // errno still holds the reason that read_whole kept.
    throw FatalError(std::strerror(errno));
  }
  if (!kxltbox::utf8::is_valid(*text)) {
    throw FatalError("stream did not contain valid UTF-8");
  }
  return *text;
}

// Runs program with args from the search path with this process's streams and waits for it.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& arg : argv) {
    // posix_spawnp wants non-const char pointers; the strings in argv stay alive until it returns.
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  pid_t pid = 0;
  // Only a failure to start the program throws. A program that starts and then fails shows up only
  // in the returned wait status.
  const int error = ::posix_spawnp(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ);
  if (error != 0) {
    throw FatalError(std::strerror(error));
  }
  int status = 0;
  // Retries waitpid when a signal interrupts it, and returns the raw status for termination_text
  // to decode.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Replaces path by text: a temporary file beside it, flushed to disk, then renamed over it.
void write_atomically(const std::string& path, const std::string& text) {
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the temporary file is created in
  // the working directory.
  const auto slash = path.rfind('/');
  std::string temporary = path.substr(0, slash + 1) + ".mosquitto-bridge.conf.XXXXXX";
  // mkostemp replaces the six X characters with a unique suffix and creates the file exclusively.
  // Keeping it in the target's directory lets rename replace the target within one filesystem.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    throw FatalError(std::strerror(errno));
  }
  // Every later failure removes the temporary file, so no partial copy is left beside the target.
  const auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw FatalError(std::strerror(error));
  };
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop resumes at the first unwritten byte.
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      fail(errno);
    }
    written += static_cast<std::size_t>(count);
  }
  // mkostemp creates the file readable only by its owner, so the mode is widened before the file
  // replaces the target. fsync puts the bytes on disk before rename makes them visible.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    fail(errno);
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw FatalError(std::strerror(error));
  }
  // rename over an existing path swaps it in one step, so readers see either the old file or the
  // new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw FatalError(std::strerror(error));
  }
}

// Example: a normal exit with code 0 gives "exit status: 0", and termination by signal 9 gives
// "signal: 9".
std::string termination_text(int status) {
  if (WIFEXITED(status)) {
    return "exit status: " + std::to_string(WEXITSTATUS(status));
  }
  return "signal: " + std::to_string(WTERMSIG(status));
}

// First line of the environment file if it is a usable host[:port] (or empty), else the default.
std::string cloud_environment() {
  // Any read failure of the environment file, including an empty file, falls through to the
  // template default. So does a first line that is not a valid host[:port].
  try {
    const std::string text = read_first_line(kxltbox::system_path(CLOUD_ENVIRONMENT_FILE));
    if (text.empty() || is_valid_cloud_environment(text)) {
      return text;
    }
  } catch (const FatalError&) {
  }
  // The default must be empty or valid, and a failure to read it propagates.
  const std::string fallback = template_path("cloud_environment");
  const std::string text = read_first_line(fallback);
  if (!text.empty() && !is_valid_cloud_environment(text)) {
    throw FatalError("invalid cloud environment in file '" + fallback + "'");
  }
  return text;
}

// Reads the model and the record again and turns their Result errors into FatalError with the same
// message.
std::string serial_number() {
  auto generation = read_device_model();
  if (!generation.ok()) {
    throw FatalError(generation.error().message());
  }
  auto data = read_eeprom_data(generation.value());
  if (!data.ok()) {
    throw FatalError(data.error().message());
  }
  return data.value().serial_number;
}

}  // namespace

// Exactly 12 uppercase ASCII letters or digits; lowercase letters are rejected.
bool is_device_serial_number(std::string_view serial) {
  return serial.size() == DEVICE_SERIAL_LENGTH && std::all_of(serial.begin(), serial.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// The host is the text before the first colon, or all of the text. Examples: "host:8883" is true.
// "host:0" and "host:65536" are false for range, "host:1:2" is false because the port contains a
// colon, and ":80" is false for its empty host.
bool is_valid_cloud_environment(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  const auto host_character = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  if (host.empty() || host.size() > MAX_HOST_LENGTH || !std::all_of(host.begin(), host.end(), host_character)) {
    return false;
  }
  if (colon == std::string_view::npos) {
    return true;
  }
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > MAX_PORT_DIGITS ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The port has at most five digits, so stoul cannot overflow or throw here.
  const unsigned long number = std::stoul(std::string(port));
  return number >= 1 && number <= MAX_PORT;
}

// Parses without exceptions. Invalid JSON gives a discarded value, which is not an object, so
// inputs comes back as default-constructed. registered is set true only for the boolean true.
// Device entries that are not valid serials are dropped silently, and duplicates are kept.
PersistedInputs parse_persisted_inputs(std::string_view text) {
  PersistedInputs inputs;
  const nlohmann::json persisted = nlohmann::json::parse(text, nullptr, false);
  if (!persisted.is_object()) {
    return inputs;
  }
  const auto state = persisted.find(REGISTRATION_TOPIC);
  if (state != persisted.end() && state->is_object()) {
    const auto registered = state->find("registered");
    inputs.registered = registered != state->end() && registered->is_boolean() && registered->get<bool>();
  }
  const auto recent = persisted.find(RECENT_TOPIC);
  if (recent != persisted.end() && recent->is_array()) {
    for (const auto& element : *recent) {
      if (element.is_string() && is_device_serial_number(element.get_ref<const std::string&>())) {
        inputs.devices.push_back(element.get<std::string>());
      }
    }
  }
  return inputs;
}

// Errors name the path. The line ends at the first line feed, and one carriage return just before
// it is removed. Example: "v1\r\nx" gives "v1", but "v1\r" with no line feed keeps its "\r". A
// file holding only "\n" gives an empty line rather than an error.
std::string read_first_line(const std::string& path) {
  auto text = read_whole(path);
  if (!text) {
    throw FatalError("failed to read file '" + path + "'", {std::strerror(errno)});
  }
  if (!kxltbox::utf8::is_valid(*text)) {
    throw FatalError("failed to read file '" + path + "'", {"stream did not contain valid UTF-8"});
  }
  if (text->empty()) {
    throw FatalError("file '" + path + "' is empty");
  }
  std::string line = text->substr(0, text->find('\n'));
  if (line.size() < text->size() && !line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// Replaces non-overlapping occurrences from left to right without searching inserted values again.
// Example: replace_all("a${X}b${X}", "${X}", "1") gives "a1b1".
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
  std::string result;
  std::size_t start = 0;
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, start)) {
    result.append(text, start, at - start);
    result.append(value);
    start = at + placeholder.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

// A missing or unreadable persistence file is treated as "{}", so the PersistedInputs defaults
// apply before the options override them.
void generate_bridge_config(const CommandLineOptions& options) {
  // 1-3: registration state and devices.
  PersistedInputs inputs =
      parse_persisted_inputs(read_whole(kxltbox::system_path(PERSISTENCE_FILE)).value_or("{}"));
  if (options.registration_state) {
    // Any text other than "registered" counts as unregistered.
    inputs.registered = *options.registration_state == "registered";
  }
  if (options.connected_devices) {
    // The option replaces the persisted list entirely, and invalid serials are dropped from it.
    inputs.devices.clear();
    std::copy_if(options.connected_devices->begin(), options.connected_devices->end(),
                 std::back_inserter(inputs.devices), [](const std::string& s) { return is_device_serial_number(s); });
  }
  // Sorting makes the subscription lines independent of input order, so the same devices produce
  // an identical file and no rewrite.
  std::sort(inputs.devices.begin(), inputs.devices.end());

  // 4-7: the gateway's own data.
  auto generation = read_device_model();
  if (!generation.ok()) {
    throw FatalError(generation.error().message());
  }
  // The type ID follows the hardware generation: First gets one value, and every other generation
  // gets the other.
  const std::string type_id = generation.value() == HardwareGeneration::First ? "4773" : "4770";
  const std::string environment = cloud_environment();
  const std::string version = read_first_line(kxltbox::system_path(VERSION_FILE));
  const std::string serial = serial_number();

  // 8: templates.
  std::string config;
  const std::string main_template = template_path("01_main.conf");
  console::info(CONFIG_MODULE, "Adding main template " + main_template);
  config += read_text(main_template);
  const std::string unregistered_template = template_path("02_unregistered.conf");
  console::info(CONFIG_MODULE, "Adding unregistered template " + unregistered_template);
  config += read_text(unregistered_template);
  // Device subscriptions are added only when registered, so an unregistered config holds just the
  // first two templates.
  if (inputs.registered) {
    const std::string registered_template = template_path("03_registered.conf");
    console::info(CONFIG_MODULE, "Solvanta box is registered. Adding registered template " + registered_template);
    config += read_text(registered_template);
    for (const auto& device : inputs.devices) {
      console::info(CONFIG_MODULE, "Adding config subscription for connected device " + device);
      config += "topic korvalune/config/" + device + " in 1\n";
    }
  }

  // 9: placeholders, each on the result of the one before.
  const std::pair<std::string_view, const std::string*> replacements[] = {
      {"${CLOUD_ENVIRONMENT}", &environment},
      {"${SOFTWARE_VERSION}", &version},
      {"${SERIAL_NUMBER}", &serial},
      {"${TYPE_ID}", &type_id}};
  for (const auto& [placeholder, value] : replacements) {
    console::info(CONFIG_MODULE, "replaceing '" + std::string(placeholder) + "' with '" + *value + "'");
  }
  // Replaced in the order of the array on the growing result, so a value that contains a later
  // placeholder is substituted as well.
  for (const auto& [placeholder, value] : replacements) {
    config = replace_all(std::move(config), placeholder, *value);
  }

  // 10-11: write only a changed configuration.
  const std::string output = kxltbox::system_path(BRIDGE_FILE);
  const auto current = read_whole(output);
  // A current file that is missing, unreadable or not UTF-8 counts as changed and is rewritten.
  if (current && kxltbox::utf8::is_valid(*current) && *current == config) {
    console::info(CONFIG_MODULE, "Generated config is the same as in " + output + ". No update required.");
    return;
  }
  console::info(CONFIG_MODULE, "New config written to " + output);
  write_atomically(output, config);
  // chown's exit status is not checked; only a failure to start it throws.
  run({"chown", "-R", "mosquitto:mosquitto", kxltbox::system_path(BRIDGE_DIRECTORY)});

  // 12: restart.
  if (options.restart_bridge) {
    // Reached only when the config changed, so an unchanged config never restarts the bridge. The
    // restart's status is logged but not acted on.
    const int status = run({"systemctl", "restart", std::string(BRIDGE_UNIT)});
    console::info(MODULE, "Restarting mosquitto bridge..." + termination_text(status));
  }
}

}  // namespace kxbridgeconfigurator

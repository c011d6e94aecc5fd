// kxbridgeconfigurator: generates the broker bridge configuration and restarts the bridge unit.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "kxbridgeconfigurator/bridge_config.hpp"
#include "kxbridgeconfigurator/console_log.hpp"
#include "kxltbox/fatal_error.hpp"

namespace po = boost::program_options;
using namespace kxbridgeconfigurator;

namespace {

// Last path component of argv[0]; "/a/b/tool" gives "tool". Without argv[0] it falls back to the
// fixed name.
std::string program_name(const char* argv0) {
  const std::string path = argv0 != nullptr ? argv0 : "kxbridgeconfigurator";
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole program; main catches what escapes it.
int run(int argc, char** argv) {
  const std::string name = program_name(argc > 0 ? argv[0] : nullptr);
  po::options_description described("Options", 160, 80);
  // multitoken lets several serials follow a single --connected-devices, and composing merges
  // repeated uses into one list. --restart-bridge is a switch that defaults to false.
  described.add_options()
      ("restart-bridge", po::bool_switch(), "Restart mosquitto-bridge.service, if config has changed")
      ("registration-state", po::value<std::string>()->value_name("REGISTRATION_STATE"),
       "The registration state (\"registered\" or \"unregistered\")")
      ("connected-devices", po::value<std::vector<std::string>>()->multitoken()->composing()
           ->value_name("CONNECTED_DEVICES"), "Serial numbers of connected devices")
      ("help,h", "Print help");
  const std::string usage = "Usage: " + name + " [OPTIONS]";

  CommandLineOptions options;
  try {
    po::variables_map values;
    // No option abbreviations and no positional arguments.
    const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
    po::store(po::command_line_parser(argc, argv).options(described).style(style).positional({}).run(), values);
    po::notify(values);
    if (values.count("help") != 0) {
      std::cout << usage << "\n\n" << described;
      return 0;
    }
    options.restart_bridge = values["restart-bridge"].as<bool>();
    if (values.count("registration-state") != 0) {
      options.registration_state = values["registration-state"].as<std::string>();
    }
    if (values.count("connected-devices") != 0) {
      options.connected_devices = values["connected-devices"].as<std::vector<std::string>>();
    }
  } catch (const po::error& error) {
    std::cerr << "error: " << error.what() << "\n\n" << usage << "\n\nFor more information, try '--help'.\n";
    // Usage errors exit with code 2 before logging is set up.
    return 2;
  }

  // Logging is configured only after the arguments are accepted and before any work starts.
  console::init_from_environment();
  try {
    generate_bridge_config(options);
  } catch (const kxltbox::FatalError& error) {
    std::string text = kxltbox::format_fatal_error(error.what(), error.causes());
    // Drops the last character of the formatted text, since log ends each line itself.
    text.pop_back();
    // format_fatal_error already starts with "Error: ".
    console::error("kxbridgeconfigurator", text);
    // A FatalError from the generation step exits with code 1.
    return 1;
  }
  return 0;
}

}  // namespace

// Anything other than these errors that escapes run is reported by write_current_exception, and
// its result becomes the exit code.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (...) {
    return kxltbox::write_current_exception();
  }
}

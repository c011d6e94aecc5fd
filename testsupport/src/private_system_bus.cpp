/*
 * Runs a private dbus-daemon as a system bus and serves a RestartUnit method there under the
 * systemd unit manager's bus name and object path. The constructor writes a permissive bus config,
 * starts the daemon, and points DBUS_SYSTEM_BUS_ADDRESS at its socket. It then attaches and spawns
 * a thread that dispatches incoming calls. Each call is recorded as "unit mode", and calls()
 * returns the record under the same mutex. A unit in the failing set gets a NoSuchUnit error, and
 * any other unit gets a job path.
 */
#include "kx/testsupport/private_system_bus.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

struct PrivateSystemBus::Manager {
  // The data pointer is the PrivateSystemBus that was registered as vtable userdata.
  static int restart_unit(sd_bus_message* message, void* data, sd_bus_error* error) {
    const char* unit = nullptr;
    const char* mode = nullptr;
    const int result = sd_bus_message_read(message, "ss", &unit, &mode);
    if (result < 0) {
      return result;
    }
    // record returns true exactly when the unit is in the failing set.
    if (static_cast<PrivateSystemBus*>(data)->record(unit, mode)) {
      return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", unit);
    }
    return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
  }
};

PrivateSystemBus::PrivateSystemBus(std::set<std::string> failing_units) : failing(std::move(failing_units)) {
  const std::string socket = dir.path() + "/system_bus_socket";
  const std::string config = dir.path() + "/bus.conf";
  std::ofstream(config) << "<busconfig><type>system</type><listen>unix:path=" << socket
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  daemon = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
  if (!wait_for([&] { return std::filesystem::exists(socket); })) {
    throw std::runtime_error("private bus did not start: " + daemon->output());
  }
  // Static, so the table stays valid for as long as the bus refers to it.
  static const sd_bus_vtable VTABLE[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RestartUnit", "ss", "o", &Manager::restart_unit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  // Set before attaching, so sd_bus_open_system reaches the private daemon rather than the
  // machine's bus.
  bus_address = "unix:path=" + socket;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address.c_str(), 1);
  // The socket exists once the daemon has bound it, a moment before it accepts connections.
  const auto attach = [&] {
    // All three steps must succeed. Any failure drops the partial connection so the next try
    // starts fresh.
    if (sd_bus_open_system(&bus) >= 0 &&
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 VTABLE, this) >= 0 &&
        sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0) {
      return true;
    }
    // sd_bus_flush_close_unref returns null, which resets bus for the next attempt.
    bus = sd_bus_flush_close_unref(bus);
    return false;
  };
  if (!wait_for(attach)) {
    close();
    throw std::runtime_error("unit manager stand-in could not start: " + daemon->output());
  }
  // Dispatches every queued message, then waits at most 100000 µs, so stopping is noticed within
  // about 0.1 s.
  loop = std::thread([this] {
    while (!stopping) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_wait(bus, 100000);
    }
  });
}

// The thread is joined first so that it never touches bus after close releases it.
PrivateSystemBus::~PrivateSystemBus() {
  stopping = true;
  if (loop.joinable()) {
    loop.join();
  }
  close();
}

// Clearing the variable stops later bus connections in this process from aiming at this daemon.
void PrivateSystemBus::close() {
  bus = sd_bus_flush_close_unref(bus);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

std::vector<std::string> PrivateSystemBus::calls() const {
  std::lock_guard<std::mutex> lock(mutex);
  return recorded;
}

// Called from the loop thread while tests read calls(), hence the shared mutex.
bool PrivateSystemBus::record(const std::string& unit, const std::string& mode) {
  std::lock_guard<std::mutex> lock(mutex);
  recorded.push_back(unit + " " + mode);
  return failing.count(unit) > 0;
}

}  // namespace kx::testsupport

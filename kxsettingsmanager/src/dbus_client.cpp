/*
 * Restarts systemd units over the system bus. The constructor opens the connection, and each
 * restart_unit call reuses it. It clears the previous call's error and reply, calls RestartUnit
 * and reads the job object path from the answer.
 */
#include "kx/kxsettingsmanager/dbus_client.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

struct DBusClient::Bus {
  sd_bus* connection = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;

  ~Bus() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(connection);
  }
};

DBusClient::DBusClient() : bus(std::make_unique<Bus>()) {
  const int result = sd_bus_open_system(&bus->connection);
  if (result < 0) {
    throw std::runtime_error(std::string("Failed to connect to system bus: ") + std::strerror(-result));
  }
}

DBusClient::~DBusClient() = default;

bool DBusClient::restart_unit(const std::string& unit) {
  sd_bus_error_free(&bus->error);
  // sd_bus_message_unref returns null, so this line releases the previous reply and resets the
  // pointer at the same time.
  bus->reply = sd_bus_message_unref(bus->reply);
  job_path.clear();
  if (sd_bus_call_method(bus->connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "RestartUnit", &bus->error, &bus->reply, "ss",
                         unit.c_str(), "replace") < 0) {
    return false;
  }
  const char* path = nullptr;
  if (sd_bus_message_read(bus->reply, "o", &path) < 0 || path == nullptr) {
    return false;
  }
  job_path = path;
  return true;
}

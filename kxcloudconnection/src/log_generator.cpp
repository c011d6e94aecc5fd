/*
 * Produces the connection-state report and writes it to each attached read-only USB stick for
 * which a write grant is obtained. The constructor subscribes to the stick list, the grant topic
 * and the cloud connection and registration states, and takes the cloud host from the retained
 * environment; run then adds the system-information and settings subscriptions and loops. Handlers
 * store values into the ReportState and notify wake_up. Each pass waits up to LOOP_WAIT, tests DNS
 * and a TCP connect to the host, and writes reports when sticks were announced or the state
 * changed. The destructor removes every filter that subscribe recorded.
 */
#include "kx/kxcloudconnection/log_generator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/environment.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/serial_number.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"

namespace kx::gateway {

namespace {

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

std::string usb_topic(std::string_view prefix, const std::string& client) { return std::string(prefix) + client; }

// Sleeps until start + pause unless that moment has passed.
void pause_after(std::chrono::steady_clock::time_point start) {
  // Each attempt therefore takes at least ATTEMPT_PAUSE from its start, the last failed one
  // included; an attempt that already used up the pause is followed at once by the next.
  std::this_thread::sleep_until(start + LogGenerator::ATTEMPT_PAUSE);
}

std::system_error system_error(const std::string& what) {
  // errno is read at the call, so it must be built before any other call can change errno;
  // write_file builds it before close for that reason.
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

LogGenerator::LogGenerator(std::chrono::milliseconds grant_wait)
    : state(MqttLogger::get()), usb_write(USB_CLIENT, grant_wait) {
  subscribe(usb_topic(TOPIC_USB_AVAILABLE, std::string(SUFFIX_USB_RO)),
            [this](const nlohmann::json& payload) { on_sticks(payload); });
  subscribe(usb_write.grant_topic(), [this](const nlohmann::json& payload) { usb_write.on_grant(payload); });
  subscribe(std::string(TOPIC_CLOUD_CONNECTION_STATE), [this](const nlohmann::json& payload) {
    if (const auto message = messages::cloud::ConnectionState::from_json(payload)) {
      state.set_connected(message->is_connected());
    }
  });
  subscribe(std::string(TOPIC_CLOUD_REGISTRATION_STATE), [this](const nlohmann::json& payload) {
    if (const auto message = messages::cloud::RegistrationState::from_json(payload)) {
      state.set_registered(message->is_registered());
    }
  });
  if (const auto environment = messages::fetch_retained<messages::cloud::Environment>()) {
    std::string host = environment->get_environment();
    const auto colon = host.find(':');
    if (!host.empty() && colon != std::string::npos) {
      host = host.substr(0, colon);
    }
    state.set_host(host);
    wake_up.notify_all();
  }
}

LogGenerator::~LogGenerator() {
  auto& mqtt = connection();
  // This covers run's subscriptions too, since they also go through subscribe.
  for (const auto& filter : filters) {
    mqtt.remove_subscription(filter);
  }
}

void LogGenerator::subscribe(const std::string& filter, std::function<void(const nlohmann::json&)> handler) {
  // The filter is recorded before subscribing so the destructor can remove it; handlers receive
  // only the payload.
  filters.push_back(filter);
  connection().add_subscription(filter, [handler = std::move(handler)](const std::string&, const nlohmann::json& payload) {
    handler(payload);
  });
}

void LogGenerator::on_sticks(const nlohmann::json& payload) {
  const auto message = messages::usb::DevicesRo::from_json(payload);
  // A payload that does not parse is ignored and keeps the previous stick list.
  if (!message) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sticks_mutex);
    attached_sticks = message->get_devices();
    // The flag makes the next pass write reports even when the report state is unchanged.
    sticks_changed = true;
  }
  wake_up.notify_all();
}

void LogGenerator::on_system_info(const nlohmann::json& payload) {
  // A payload that does not parse gives an empty optional, which also clears the stored info.
  auto info = messages::system::Info::from_json(payload);
  // A serial number that could leave the stick's directory in the file name counts as none.
  if (info && !is_safe_serial_number(info->get_serial_number())) {
    MqttLogger::get()->error("invalid serial number {}", nlohmann::json(info->get_serial_number())
                                                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    info.reset();
  }
  state.set_info(info);
  wake_up.notify_all();
}

void LogGenerator::run() {
  subscribe(std::string(TOPIC_SYSTEM_INFO), [this](const nlohmann::json& payload) { on_system_info(payload); });
  // Builds a handler that calls the given ReportState setter; an exception is logged with the
  // failure text and skips the wake-up.
  const auto settings_handler = [this](void (ReportState::*setter)(const nlohmann::json&), const char* failure) {
    return [this, setter, failure](const nlohmann::json& payload) {
      try {
        (state.*setter)(payload);
      } catch (const std::exception&) {
        MqttLogger::get()->error(failure);
        return;
      }
      wake_up.notify_all();
    };
  };
  subscribe(std::string(TOPIC_SETTINGS_NETWORK_ETHERNET),
            settings_handler(&ReportState::set_ethernet_settings, "can not process ethernet network settings"));
  subscribe(std::string(TOPIC_SETTINGS_NETWORK_WLAN),
            settings_handler(&ReportState::set_wlan_settings, "can not process wlan network settings"));
  subscribe(std::string(TOPIC_SETTINGS_WLAN),
            settings_handler(&ReportState::set_wlan_access, "can not process wlan access settings"));
  subscribe(std::string(TOPIC_SETTINGS_GENERAL), [this](const nlohmann::json& payload) {
    // The parse result is stored even when empty, so a payload that does not parse removes the
    // nickname row.
    state.set_general(messages::settings::General::from_json(payload));
    wake_up.notify_all();
  });

  auto& status = ProgramStatus::get_instance();
  // Notifiers do not take loop_mutex, so a notification during a pass does not cut the next wait
  // short; changes made meanwhile are kept by sticks_changed and the state's changed mark.
  std::unique_lock<std::mutex> lock(loop_mutex);
  while (status.is_running()) {
    wake_up.wait_for(lock, LOOP_WAIT);
    test_connectivity();
    bool sticks_announced = false;
    {
      // Taken and cleared together, so that a list arriving during the pass is not lost.
      std::lock_guard<std::mutex> sticks_lock(sticks_mutex);
      sticks_announced = sticks_changed;
      sticks_changed = false;
    }
    // The changed mark is cleared only by write_report, which runs once per attached stick; with
    // no sticks, each pass calls write_reports, which then does nothing.
    if (sticks_announced || state.is_changed()) {
      write_reports();
    }
  }
}

void LogGenerator::test_connectivity() {
  // Each test below tries up to ATTEMPTS times and stops at the first success; error keeps only
  // the last failure's text, so a failure followed by a success gives (true, "").
  if (state.get_host().empty()) {
    return;
  }
  std::string error;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    error.clear();
    try {
      Poco::Net::DNS::resolve(state.get_host());
      break;
    } catch (const Poco::Exception& failure) {
      error = failure.displayText();
    }
    pause_after(start);
  }
  state.set_dns_result(error.empty(), error);

  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    error.clear();
    try {
      const Poco::Net::SocketAddress address(state.get_host(), CLOUD_PORT);
      Poco::Net::StreamSocket socket;
      // Poco's Timespan takes seconds and microseconds, so CONNECT_TIMEOUT's count is used as
      // seconds.
      socket.connect(address, Poco::Timespan(CONNECT_TIMEOUT.count(), 0));
      socket.close();
      break;
    } catch (const Poco::Exception& failure) {
      error = failure.displayText();
    }
    pause_after(start);
  }
  state.set_connect_result(error.empty(), error);
}

void LogGenerator::write_reports() {
  // sticks_mutex is held through every write, so a new stick list in on_sticks waits until all
  // reports are written.
  std::lock_guard<std::mutex> lock(sticks_mutex);
  for (const auto& stick : attached_sticks) {
    write_report_to_stick(stick);
  }
}

void LogGenerator::write_report_to_stick(const messages::usb::usb_device& stick) {
  auto logger = MqttLogger::get();
  // The callback writes to the first granted stick's mount point and logs filesystem failures
  // itself, so granted only reports whether the grant was obtained.
  const bool granted = usb_write.with_grant(stick, [&](const UsbWriteGrant::Sticks& sticks) {
    try {
      write_file(sticks.front().mount_point);
    } catch (const std::exception& error) {
      logger->error("filesystem error {}", error.what());
    }
  });
  if (!granted) {
    logger->error("failed to write to USB drive");
  }
}

void LogGenerator::write_file(const std::string& directory) {
  // The file name carries the serial of the stored info; without info, that part of the name is
  // empty.
  const std::filesystem::path path =
      std::filesystem::path(directory) / ("solvanta_state_" + state.report_serial_number() + ".txttmp");
  std::ostringstream text;
  state.write_report(text);
  const std::string content = text.str();
  // The stick is outside input: a link planted under the temporary name is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw system_error("cannot open " + path.string());
  }
  std::size_t written = 0;
  // Short writes go on from the offset already written, and EINTR retries; a zero or other
  // negative count closes the descriptor and throws.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const auto failure = system_error("cannot write " + path.string());
      ::close(fd);
      throw failure;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    throw system_error("cannot close " + path.string());
  }
  // The full text is written under .txttmp first and only then handed to commit_file_atomically,
  // which turns it into the .txt file.
  std::filesystem::path target = path;
  target.replace_extension(".txt");
  utils::commit_file_atomically(path.string(), target.string());
}

}  // namespace kx::gateway

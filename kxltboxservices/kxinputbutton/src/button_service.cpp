/*
 * Runs the button service: it connects to MQTT, starts logging, starts a thread that runs the
 * button state machine from a shared event queue, and reports readiness. The main thread then
 * opens the input device, turns each key record for the button into a Pressed, Released or
 * Repeated event, and sends it to the queue. The read loop returns only with an error text. The
 * main thread then sends Stop, joins the machine's thread and throws that text, so the catch
 * blocks write it and the function returns 1.
 */
#include "kxinputbutton/button_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "kxinputbutton/fsm.hpp"
#include "kxinputbutton/input_records.hpp"
#include "kxltbox/connection.hpp"
#include "kxltbox/connection/mqtt_connection.hpp"
#include "kxltbox/fatal_error.hpp"
#include "kxltbox/logging.hpp"
#include "kxltbox/service.hpp"
#include "kxltbox/system_path.hpp"

namespace kxinputbutton {

namespace {

using kxltbox::connection::MqttClientHandle;

constexpr const char* CLIENT_NAME = "kxinputbutton";

// Reads the device until reading fails or an event cannot be sent; returns the error.
std::string read_input(int fd, EventQueue& queue, spdlog::logger& log) {
  InputRecordAssembler assembler;
  // The buffer holds 64 whole records, but a read may still end mid-record, so the assembler
  // carries the tail over to the next read.
  std::vector<char> buffer(input_record_size() * 64);
  std::vector<InputRecord> records;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal is retried instead of ending the service.
      if (errno == EINTR) {
        continue;
      }
      return std::strerror(errno);
    }
    // A zero-byte read is end of file; the caller turns this text into the fatal error.
    if (got == 0) {
      return "input device closed";
    }
    // Cleared on each read so that only records this read completed are dispatched.
    records.clear();
    assembler.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), records);
    for (const InputRecord& record : records) {
      // Sync records, other event types and other keys are skipped.
      if (record.type != EV_KEY_TYPE || record.code != BUTTON_KEY_CODE) {
        continue;
      }
      FsmEvent event;
      // Key values are 0 for release, 1 for press and 2 for autorepeat; any other value is logged
      // and never reaches the machine.
      switch (record.value) {
        case 0:
          event = FsmEvent::Released;
          break;
        case 1:
          event = FsmEvent::Pressed;
          break;
        case 2:
          event = FsmEvent::Repeated;
          break;
        default:
          log.info("unknown value: {}", record.value);
          continue;
      }
      // The send fails once the machine has closed its receiver, for example after a failed record
      // publish. Ending here lets the main thread stop the service. Non-timeout events carry timer
      // number 0.
      if (!queue.send({event, 0})) {
        return std::string(CLOSED_CHANNEL_ERROR);
      }
    }
  }
}

}  // namespace

int run_button_service() {
  try {
    const MqttClientHandle connection =
        kxltbox::connection::mqtt_connection::MqttConnection::create(CLIENT_NAME);
    const kxltbox::Result<void> logging = kxltbox::logging::init_logging(connection);
    if (!logging) {
      throw kxltbox::FatalError(logging.error().message());
    }
    kxltbox::service::exit_when_connection_ends(connection);
    const auto log = kxltbox::logging::logger("kxinputbutton");

    auto queue = std::make_shared<EventQueue>();
    // The connection is locked for each publish; a lock failure is returned as the publish error,
    // and a failed record publish ends the machine's run.
    Publisher publisher = [connection](const std::string& topic, bool retain,
                                       const std::string& payload) -> kxltbox::Result<void> {
      auto guard = connection.lock();
      if (!guard) {
        return guard.error();
      }
      return guard.value()->publish(topic, retain, payload);
    };
    std::thread fsm_thread(kxltbox::thread_body([queue, publisher] {
      ButtonFsm fsm(queue, publisher);
      // The error is dropped here because the closed queue makes read_input's next send fail and
      // return the closed-channel text.
      static_cast<void>(fsm.run());  // a failed record is noticed at the next send
    }));
    log->trace("Input button service started on {}", DEVICE_PATH);

    std::optional<kxltbox::FatalError> failure;
    const kxltbox::Result<void> ready = kxltbox::service::notify_ready();
    if (!ready) {
      // When readiness cannot be reported, the device is never opened.
      failure.emplace("Failed to send notification to systemd",
                      std::vector<std::string>{ready.error().message()});
    } else {
      const std::string path = kxltbox::system_path(DEVICE_PATH);
      // Read-write is tried first, with a read-only fallback when that open is refused.
      int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      }
      if (fd < 0) {
        failure.emplace(std::strerror(errno));
      } else {
        // read_input returns only on failure, so its text is always the failure.
        failure.emplace(read_input(fd, *queue, *log));
        ::close(fd);
      }
    }
    // Stop ends the machine's loop; a refused send means it has already ended. The join must come
    // before the throw, because destroying a joinable std::thread calls std::terminate.
    static_cast<void>(queue->send({FsmEvent::Stop, 0}));
    fsm_thread.join();
    throw *failure;
  } catch (const kxltbox::FatalError& error) {
    kxltbox::write_fatal_error(error);
  } catch (const std::exception& error) {
    kxltbox::write_fatal_error(kxltbox::FatalError(error.what()));
  }
  // Reached only after one of the catch blocks has written the error.
  return 1;
}

}  // namespace kxinputbutton

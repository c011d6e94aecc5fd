/*
 * Watches one path with inotify on a background thread and passes each event matching the watch
 * mask to a callback. The constructor opens the inotify descriptor and adds the watch, and only
 * then starts the thread. The thread polls with a one-second timeout, reads a buffer of events and
 * calls the callback once per matching event. stop, also run by the destructor, sets the shared
 * stop flag and joins the thread before it removes the watch and closes the descriptor. Callback
 * and read errors are logged and do not end the loop.
 */
#include "kx/gateway/file_monitor.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

namespace kx::gateway {

namespace {

// Bounds how long stop or a program shutdown waits for the loop to notice.
constexpr int WAIT_MILLISECONDS = 1000;
// One event header and the longest name with its terminating zero: one event always fits.
constexpr std::size_t EVENT_BUFFER_SIZE = sizeof(inotify_event) + 255 + 1;

void log_failure(const std::filesystem::path& path, const char* what) {
  try {
    MqttLogger::get()->error("file monitor on {} failed: {}", path.string(), what);
  } catch (...) {
    // Without a logger there is nobody to tell; the monitor goes on.
  }
}

}  // namespace

FileMonitor::FileMonitor(std::filesystem::path watched, const std::uint32_t& watch_mask,
                         const Callback& event_callback)
    : path(std::move(watched)), mask(watch_mask) {
  inotify_fd = open_inotify_fd();
  try {
    // On a failed watch, the descriptor already opened is closed before rethrowing, since no
    // destructor runs for a throwing constructor.
    watch_descriptor = watch_file(inotify_fd, mask);
  } catch (...) {
    ::close(inotify_fd);
    inotify_fd = -1;
    throw;
  }
  // callback and stop_flag are set before the thread starts, because monitor reads both from its
  // first pass.
  callback = event_callback;
  stop_flag.store(false, std::memory_order_release);
  monitor_thread = std::thread(MqttLogger::log_unhandled_exceptions("file monitor", [this] { monitor(); }, true));
}

FileMonitor::~FileMonitor() { stop(); }

void FileMonitor::stop() {
  // A second call, such as the destructor after an explicit stop, does nothing.
  if (stop_flag.load(std::memory_order_acquire)) {
    return;
  }
  stop_flag.store(true, std::memory_order_release);
  if (monitor_thread.joinable()) {
    monitor_thread.join();
  }
  ::inotify_rm_watch(inotify_fd, watch_descriptor);
  ::close(inotify_fd);
  inotify_fd = -1;
  watch_descriptor = -1;
}

int FileMonitor::open_inotify_fd() {
  const int fd = ::inotify_init();
  if (fd < 0) {
    throw FileMonitorException(std::strerror(errno), path.string());
  }
  return fd;
}

int FileMonitor::watch_file(const int& fd, const std::uint32_t& watch_mask) {
  const int descriptor = ::inotify_add_watch(fd, path.c_str(), watch_mask);
  if (descriptor == -1) {
    throw FileMonitorException(std::strerror(errno), path.string());
  }
  return descriptor;
}

int FileMonitor::check_events() const {
  pollfd ready{inotify_fd, POLLIN, 0};
  return ::poll(&ready, 1, WAIT_MILLISECONDS);
}

void FileMonitor::handle_events() {
  alignas(inotify_event) char buffer[EVENT_BUFFER_SIZE] = {};
  ssize_t length;
  do {
    length = ::read(inotify_fd, buffer, sizeof buffer);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) {
    throw FileMonitorException(length == 0 ? "end of the event queue" : std::strerror(errno),
                               path.string());
  }
  const auto end = static_cast<std::size_t>(length);
  std::size_t offset = 0;
  // Stops once a whole header no longer fits in the bytes read.
  while (offset + sizeof(inotify_event) <= end) {
    inotify_event header;
    // memcpy avoids depending on the alignment of events after the first.
    std::memcpy(&header, buffer + offset, sizeof header);
    const char* name = buffer + offset + sizeof header;
    const std::size_t next = offset + sizeof header + header.len;
    if ((header.mask & mask) != 0) {
      std::optional<std::string> file_name;
      if (header.len != 0) {
        // The name is padded with zeros, so strnlen finds its real length, capped at the bytes
        // actually read.
        file_name.emplace(name, ::strnlen(name, std::min<std::size_t>(header.len, end - offset -
                                                                           sizeof header)));
      }
      try {
        callback(FileEvent{header.mask}, file_name);
      } catch (const std::exception& e) {
        log_failure(path, e.what());
      } catch (...) {
        log_failure(path, "unknown exception");
      }
    }
    offset = next;
  }
}

void FileMonitor::monitor() {
  const auto& status = ProgramStatus::get_instance();
  while (status.is_running() && !stop_flag.load(std::memory_order_acquire)) {
    // A failed wait (a signal, for instance) simply starts the next pass.
    if (check_events() > 0) {
      try {
        handle_events();
      } catch (const std::exception& e) {
        log_failure(path, e.what());
      }
    }
  }
}

}  // namespace kx::gateway

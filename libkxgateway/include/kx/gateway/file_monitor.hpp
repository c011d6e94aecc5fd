#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace kx::gateway {

/// One inotify event: the complete mask the kernel set, flags such as IN_ISDIR included.
struct FileEvent {
  std::uint32_t mask = 0;
};

/// English texts of the inotify event kinds, by mask value.
const std::map<std::uint32_t, std::string> FILE_EVENT_TEXTS = {
    {1, "File was accessed."},
    {2, "File was modified."},
    {4, "Metadata changed."},
    {8, "Writtable file was closed."},
    {16, "Unwrittable file closed."},
    {24, "Close."},
    {32, "File was opened."},
    {64, "File was moved from X."},
    {128, "File was moved to Y."},
    {192, "Moves."},
    {256, "Subfile was created."},
    {512, "Subfile was deleted."},
    {1024, "Self was deleted."},
    {2048, "Self was moved."},
};

/// Watches one file or directory through inotify and calls the callback on its own monitor
/// thread for every event whose mask shares a bit with the watch mask; the name is that of the
/// file inside a watched directory, absent for an event on the watched item itself.
/// The thread runs until stop() or until the program status turns to not running. A failure of
/// the callback or of reading the events is logged and the monitor goes on.
/// Neither copied nor moved: the thread holds the instance's address.
class FileMonitor {
 public:
  using Callback = std::function<void(const FileEvent&, const std::optional<std::string>&)>;

  /// Opens the inotify instance, adds the watch and starts the thread. Throws
  /// FileMonitorException "Error monitoring file <path>: <error>" when the instance or the
  /// watch cannot be created.
  FileMonitor(std::filesystem::path path, const std::uint32_t& mask, const Callback& callback);
  /// Calls stop().
  virtual ~FileMonitor();
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  /// Ends the thread (within about a second plus a running callback), removes the watch and
  /// closes the inotify descriptor; a second call does nothing. Not from inside the callback.
  void stop();

 private:
  int open_inotify_fd();
  int watch_file(const int& fd, const std::uint32_t& watch_mask);
  /// Waits up to 1 s for events: the number of ready descriptors, 0 on time-out, -1 on error.
  int check_events() const;
  /// Reads one batch of events and dispatches it.
  void handle_events();
  void monitor();

  std::filesystem::path path;
  std::uint32_t mask;
  int inotify_fd = -1;
  int watch_descriptor = -1;
  Callback callback;
  std::atomic<bool> stop_flag{false};
  std::thread monitor_thread;
};

}  // namespace kx::gateway

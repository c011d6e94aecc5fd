#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kx::btfirmware {

/// The firmware directory: version file and the two openocd scripts.
inline constexpr const char* FIRMWARE_DIRECTORY = "/lib/firmware/tovimar";
/// The passive module's serial line.
inline constexpr const char* SERIAL_PORT = "/dev/ttymxc0";
/// How long the version line is awaited after the reset run.
inline constexpr std::chrono::seconds VERSION_WAIT{30};

/// Hands at most one version text from the reader thread to the main thread.
class VersionChannel {
 public:
  /// Stores the version unless one is there already.
  void send(std::string version);
  /// Marks the sending end as gone: a waiting receiver returns at once.
  void close_sender();
  /// The version once it arrives; empty at the deadline or when the sender is gone without one.
  std::optional<std::string> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> value;
  bool sender_gone = false;
};

/// The reader's end of the channel; closes it when destroyed.
class VersionSender {
 public:
  explicit VersionSender(std::shared_ptr<VersionChannel> channel);
  ~VersionSender();
  VersionSender(VersionSender&& other) noexcept = default;
  VersionSender(const VersionSender&) = delete;
  VersionSender& operator=(const VersionSender&) = delete;
  VersionSender& operator=(VersionSender&&) = delete;

  void send(std::string version);

 private:
  std::shared_ptr<VersionChannel> channel;
};

/// The reader thread: watches the serial line for the first version line and sends its version.
/// Returns false when the line could not be opened; true after sending or at the end of input.
bool read_firmware_version(VersionSender sender);

/// The periods of an update; the program runs with these defaults.
struct UpdateTimings {
  /// How long the version line is awaited after the reset run.
  std::chrono::steady_clock::duration version_wait = VERSION_WAIT;
};

/// Brings the passive module's firmware up to date; throws kxltbox::FatalError on failure.
void update_passive_module(const UpdateTimings& timings = UpdateTimings{});

}  // namespace kx::btfirmware

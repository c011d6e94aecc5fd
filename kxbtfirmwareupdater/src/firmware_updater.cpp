/*
 * Compares the passive module's installed firmware with the version file in the firmware directory
 * and installs it with openocd when they differ or the installed one cannot be learned.
 * update_passive_module reads the available version, starts a reader thread that watches the
 * serial line for a version line, runs the reset script, then waits on a VersionChannel up to the
 * configured period. The reader's VersionSender closes the channel when it is destroyed, so a
 * reader that fails or ends early wakes the waiting thread at once. A matching version ends the
 * run; otherwise the install script runs and its wait status becomes a FatalError when it did not
 * succeed.
 */
#include "firmware_updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kxltbox/fatal_error.hpp"
#include "kxltbox/system_path.hpp"
#include "serial_port.hpp"
#include "version_text.hpp"

// Passed to posix_spawnp so openocd inherits this process's environment.
extern char** environ;

namespace kx::btfirmware {

using kxltbox::FatalError;
using kxltbox::system_path;

void VersionChannel::send(std::string version) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first version is kept; later sends change nothing but still notify.
    if (!value) value = std::move(version);
  }
  changed.notify_all();
}

void VersionChannel::close_sender() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    sender_gone = true;
  }
  changed.notify_all();
}

std::optional<std::string> VersionChannel::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate also covers a send or close that came before the wait started; at the deadline
  // the empty value is returned.
  changed.wait_until(lock, deadline, [this] { return value.has_value() || sender_gone; });
  return value;
}

VersionSender::VersionSender(std::shared_ptr<VersionChannel> channel)
    : channel(std::move(channel)) {}

// A moved-from sender holds a null channel, so only the last owner closes it.
VersionSender::~VersionSender() {
  if (channel) channel->close_sender();
}

void VersionSender::send(std::string version) { channel->send(std::move(version)); }

namespace {

// Closes the descriptor when the reader ends.
struct Descriptor {
  // Closes the descriptor on every return and throw of its scope.
  int fd;
  ~Descriptor() { ::close(fd); }
};

// Runs "openocd -f <script>" in the directory and waits for it; the wait status. Throws
// std::system_error when it cannot be started.
int run_openocd(const std::string& directory, const std::string& script) {
  // Flushing first keeps this program's buffered output ahead of openocd's on the shared stdout.
  std::cout.flush();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts in the firmware directory, so the script name is found there.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<std::string> arguments = {"openocd", "-f", script};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // posix_spawnp returns an error number rather than setting errno, hence the direct use of error.
  const int error = ::posix_spawnp(&child, "openocd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "openocd");
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid openocd");
    }
  }
  return status;
}

std::string os_error_text(int error) { return std::strerror(error); }

// Reads the whole file and returns its first line: "1.2.3\r\nx" gives "1.2.3"; a failed open or
// read, invalid UTF-8 or an empty file throws FatalError.
std::string read_available_version(const std::string& directory) {
  const std::string path = directory + "/version.txt";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw FatalError("Could not find available version file: " + path, {os_error_text(errno)});
  }
  const Descriptor file{fd};
  std::string content;
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(file.fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      throw FatalError("Could not find available version file: " + path, {os_error_text(errno)});
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  if (!is_valid_utf8(content)) {
    throw FatalError("Could not find available version file: " + path,
                     {"stream did not contain valid UTF-8"});
  }
  if (content.empty()) {
    throw FatalError("Could not read available version file");
  }
  return std::string(first_line(content));
}

}  // namespace

// On every return the sender is destroyed and closes the channel, so the waiting thread never
// waits past that for a version.
bool read_firmware_version(VersionSender sender) {
  int fd = -1;
  try {
    fd = open_serial_port(system_path(SERIAL_PORT));
  } catch (const std::system_error&) {
    return false;
  }
  const Descriptor port{fd};
  LineSplitter splitter;
  char buffer[8192];
  while (true) {
    pollfd watch{port.fd, POLLIN, 0};
    if (::poll(&watch, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const ssize_t count = ::read(port.fd, buffer, sizeof buffer);
    if (count == 0) {
      return true;
    }
    if (count < 0) {
      // A hung-up line stays readable for ever: that is its end, not a passing failure.
      if (errno != EINTR && errno != EAGAIN && (watch.revents & (POLLHUP | POLLERR)) != 0) {
        return true;
      }
      continue;
    }
    // Lines can span reads, so the splitter keeps the unfinished part; invalid UTF-8 lines are
    // skipped and the first version line ends the thread.
    for (const auto& line : splitter.feed(std::string_view(buffer, static_cast<std::size_t>(count)))) {
      if (!is_valid_utf8(line)) continue;
      if (auto version = parse_version_line(line)) {
        sender.send(std::move(*version));
        return true;
      }
    }
  }
}

void update_passive_module(const UpdateTimings& timings) {
  const std::string directory = system_path(FIRMWARE_DIRECTORY);
  const std::string available = read_available_version(directory);
  std::cout << "Available firmware version: " << available << '\n';

  auto channel = std::make_shared<VersionChannel>();
  std::thread reader(kxltbox::thread_body([sender = VersionSender(channel)]() mutable {
    static_cast<void>(read_firmware_version(std::move(sender)));
  }));

  bool current = false;
  // When openocd cannot be started the wait is skipped and the module is updated anyway; the reset
  // run's exit status is not checked.
  bool reset_started = true;
  try {
    (void)run_openocd(directory, "reset.cfg");
  } catch (const std::system_error&) {
    reset_started = false;
  }
  if (reset_started) {
    const auto received = channel->receive_until(std::chrono::steady_clock::now() + timings.version_wait);
    if (received) {
      // The reader returns right after sending, so this join does not wait on the line.
      reader.join();
      std::cout << "Installed firmware version: " << *received << '\n';
      // Only an exact text match counts as up to date.
      current = *received == available;
    }
  }
  if (reader.joinable()) {
    // Abandoned: it keeps the line open until the program ends.
    reader.detach();
  }
  if (current) {
    std::cout << "Passive module already has the latest firmware. Exiting..." << std::endl;
    return;
  }

  std::cout << "Installing firmware " << available << " on passive module..." << '\n';
  int status = 0;
  try {
    status = run_openocd(directory, "passive.cfg");
  } catch (const std::system_error& error) {
    // A spawn failure becomes a FatalError whose cause is the operating system's text for the
    // code.
    throw FatalError("Installing firmware failed", {os_error_text(error.code().value())});
  }
  if (WIFSIGNALED(status)) {
    throw FatalError("Installing firmware failed",
                     {"openocd was killed by signal " + std::to_string(WTERMSIG(status))});
  }
  // Any end other than a normal exit with status 0 fails the install.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw FatalError("Installing firmware failed",
                     {"openocd exited with status " + std::to_string(WEXITSTATUS(status))});
  }
  std::cout << "Firmware " << available << " installed successfully" << std::endl;
}

}  // namespace kx::btfirmware

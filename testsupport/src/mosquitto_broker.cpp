#include "kx/testsupport/mosquitto_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

namespace {

constexpr const char* SETTINGS_RELATIVE = "etc/korvalune/gateway/mqtt.conf";
// The ports free_port draws from: below 20000, where local bring-ups take their device ports,
// and so below the kernel's ephemeral range (32768 and up by default).
constexpr int FREE_PORTS_FIRST = 10000;
constexpr int FREE_PORTS_END = 20000;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

/// How long a chosen port stays reserved: well beyond the time its chooser takes to bind it.
constexpr auto RESERVED_FOR = std::chrono::seconds(60);

/// Reserves port among the test processes on this machine (its network namespace) for
/// RESERVED_FOR: a name of the abstract socket namespace, which the kernel frees when the
/// process ends however it ends. False when another process (or an earlier call) holds it.
bool reserve_among_tests(std::uint16_t port) {
  static std::mutex mutex;
  static std::deque<std::pair<std::chrono::steady_clock::time_point, int>> held;
  {
    std::lock_guard<std::mutex> lock(mutex);
    while (!held.empty() && std::chrono::steady_clock::now() - held.front().first > RESERVED_FOR) {
      ::close(held.front().second);
      held.pop_front();
    }
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "kx-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  held.emplace_back(std::chrono::steady_clock::now(), fd);
  return true;
}

bool reap(pid_t pid, std::chrono::milliseconds deadline) {
  return wait_for([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, deadline);
}

}  // namespace

std::uint16_t free_port() {
  // Drawn below the kernel's ephemeral range (and below the device port ranges of local
  // bring-ups): there the kernel never hands the port to another socket binding port 0 or
  // connecting out before the caller binds it, only another explicit choice can take it.
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(FREE_PORTS_FIRST, FREE_PORTS_END - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      throw std::runtime_error("socket() failed");
    }
    const sockaddr_in address = loopback(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    // Free now, and chosen by no other test process meanwhile (they all choose here).
    if (bound && reserve_among_tests(port)) {
      return port;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket() failed");
  }
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

MosquittoBroker::MosquittoBroker(int keepalive, const std::string& extra_lines) {
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    broker_port = free_port();
    // Started by root, mosquitto would switch to its own user, and a change of identity clears
    // the signal that ends it with the test process: it keeps the caller's identity instead.
    const std::string user = ::geteuid() == 0 ? "user root\n" : "";
    dir.write("mosquitto.conf", "listener " + std::to_string(broker_port) +
                                    " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                    "log_dest stderr\nlog_type all\n" + user + extra_lines);
    try {
      launch();
    } catch (const std::runtime_error&) {
      if (attempt == 2) {
        throw;
      }
    }
  }
  dir.write(SETTINGS_RELATIVE, "host=127.0.0.1\nport=" + std::to_string(broker_port) +
                                   "\nkeepalive=" + std::to_string(keepalive) + "\n");
}

MosquittoBroker::~MosquittoBroker() { stop(); }

std::string MosquittoBroker::settings_file() const { return dir.file(SETTINGS_RELATIVE); }

void MosquittoBroker::use_as_root() const { ::setenv("KX_ROOT", dir.path().c_str(), 1); }

void MosquittoBroker::launch() {
  const std::string config = dir.file("mosquitto.conf");
  const std::string log_path = dir.file("mosquitto.log");
  // What this start writes to the log comes after what earlier starts wrote.
  const std::size_t log_from = read_file(log_path).size();
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    throw std::runtime_error("cannot open " + log_path);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("fork() failed");
  }
  if (pid == 0) {
    end_with_parent(parent);
    ::dup2(log_fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
    }
    ::execlp("mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(log_fd);
  broker_pid = pid;
  const bool up = wait_for(
      [this, &log_path, log_from] {
        if (::waitpid(broker_pid, nullptr, WNOHANG) != 0) {
          broker_pid = -1;  // exited, for example because the port was taken meanwhile
          return true;
        }
        // Its own listener: mosquitto says it is running only once every listener is bound.
        // A connection alone could be another broker's that took the port meanwhile.
        return read_file(log_path).find(" running", log_from) != std::string::npos && port_accepts(broker_port);
      },
      std::chrono::seconds(5));
  if (!up || broker_pid < 0) {
    stop();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(broker_port) +
                             ": " + log());
  }
}

void MosquittoBroker::stop() {
  if (broker_pid <= 0) {
    return;
  }
  ::kill(broker_pid, SIGTERM);
  if (!reap(broker_pid, std::chrono::seconds(5))) {
    ::kill(broker_pid, SIGKILL);
    ::waitpid(broker_pid, nullptr, 0);
  }
  broker_pid = -1;
}

void MosquittoBroker::start() {
  if (!running()) {
    launch();
  }
}

void MosquittoBroker::restart() {
  stop();
  // The old listener may linger for a moment; retry until the port can be bound again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    try {
      launch();
      return;
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() >= end) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::string MosquittoBroker::log() const { return read_file(dir.file("mosquitto.log")); }

std::string MosquittoBroker::client_args() const {
  return "-h 127.0.0.1 -p " + std::to_string(broker_port);
}

}  // namespace kx::testsupport

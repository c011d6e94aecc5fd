#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::testsupport {

/// A free TCP port on 127.0.0.1 at the moment of the call, drawn at random from 10000-19999
/// (below the kernel's ephemeral range, so no socket binding port 0 or connecting out is given
/// it meanwhile); the kernel's choice for port 0 when none is free there. No other test process
/// is given it for a minute (a reservation, freed early when the caller's process ends); a
/// process that chooses ports otherwise may still bind it before the caller does.
std::uint16_t free_port();

/// A real mosquitto broker on a free loopback port, started from a generated configuration
/// (listener on 127.0.0.1, anonymous clients, no persistence, log to stderr into log()).
/// It also writes the matching broker settings file "etc/korvalune/gateway/mqtt.conf" under root(),
/// so tests point KX_ROOT at root() (use_as_root()) or pass settings_file() to the connection.
/// The broker is a child of the test process and is stopped by its pid; it ends with the test
/// process also when that dies without running destructors.
class MosquittoBroker {
 public:
  /// Starts the broker and waits until its port accepts connections; throws std::runtime_error
  /// when it does not come up within a few seconds. extra_lines are appended to the generated
  /// configuration (further listeners, bridges ...).
  explicit MosquittoBroker(int keepalive = 30, const std::string& extra_lines = "");
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::uint16_t port() const { return broker_port; }
  pid_t pid() const { return broker_pid; }
  bool running() const { return broker_pid > 0; }

  /// The temporary root directory (removed with the fixture).
  const std::string& root() const { return dir.path(); }
  /// Full path of the broker settings file under root().
  std::string settings_file() const;
  /// Sets KX_ROOT to root() for this process.
  void use_as_root() const;

  /// Stops the broker (SIGTERM, then SIGKILL after a deadline) and reaps it.
  void stop();
  /// Starts it again on the same port.
  void start();
  /// stop() then start().
  void restart();

  /// Everything the broker wrote to stderr so far.
  std::string log() const;

  /// Arguments for mosquitto_pub / mosquitto_sub: "-h 127.0.0.1 -p <port>".
  std::string client_args() const;

 private:
  void launch();

  TempDir dir;
  std::uint16_t broker_port = 0;
  pid_t broker_pid = -1;
};

}  // namespace kx::testsupport

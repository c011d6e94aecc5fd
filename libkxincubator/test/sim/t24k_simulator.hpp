#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/sim_program.hpp"
#include "kx/testsupport/sim_record.hpp"

namespace kx::device::incubator::sim {

/// A T24k on a loopback TCP listener, answering through libmodbus's RTU back end on the
/// accepted socket (framing and CRC of an independent implementation). Holding registers
/// 0 to 29999; floats are stored in the byte order DCBA.
class T24kSimulator {
 public:
  /// Listens on address:port (port 0: a free one).
  explicit T24kSimulator(const std::string& address = "127.0.0.1", unsigned short port = 0);
  ~T24kSimulator();
  T24kSimulator(const T24kSimulator&) = delete;
  T24kSimulator& operator=(const T24kSimulator&) = delete;

  unsigned short port() const { return bound_port; }
  const std::string& address() const { return host; }

  void set_register(int address, std::uint16_t value);
  std::uint16_t get_register(int address) const;
  void set_float(int address, float value);
  /// The float at address reads as the number of read requests starting there received so far.
  void set_counting(int address);
  float get_float(int address) const;
  /// Requests are read but not answered.
  void set_muted(bool muted);
  /// Bytes sent instead of the reply to every request (empty: normal replies).
  void set_raw_reply(const std::vector<std::uint8_t>& reply);
  /// A frame sent before every reply, the reply following gap later (empty: none).
  void set_foreign_first(const std::vector<std::uint8_t>& frame, std::chrono::milliseconds gap);
  /// Sends frame on the newest connection now, no request asking for it; true once the peer
  /// has received it (false when there is no connection, or not within 5 s).
  bool send_unasked(const std::vector<std::uint8_t>& frame);
  /// Closes the current connection.
  void unplug();
  /// Applies "set <register> <value>" (a value with a point is a float), "mute", "unmute",
  /// "unplug"; false for an unknown line.
  bool control(const std::string& line);

  /// The request frames received so far, in order.
  std::vector<std::vector<std::uint8_t>> requests() const;
  /// The request frames since the last call, which the simulator then lets go.
  std::vector<std::vector<std::uint8_t>> take_requests();
  /// Whether request frames are kept for their readers (from the start).
  void keep_records(bool keep);

 private:
  void serve();
  void serve_client(int fd);

  std::string host;
  unsigned short bound_port = 0;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::vector<int> clients;
  std::vector<std::thread> client_threads;
  mutable std::mutex mutex;
  std::vector<std::uint16_t> registers;
  std::map<int, int> counting;
  kx::testsupport::SimRecord<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> raw_reply;
  std::vector<std::uint8_t> foreign_first;
  std::chrono::milliseconds foreign_gap{0};
  bool muted = false;
  std::thread thread;
};

using kx::testsupport::hex;

}  // namespace kx::device::incubator::sim

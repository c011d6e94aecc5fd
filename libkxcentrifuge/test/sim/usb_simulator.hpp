#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_record.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::device::centrifuge::sim {

/// The object pool of a typical direct-USB centrifuge.
extern const char* const kObjectPool;

/// gzip of text (RFC 1952).
std::vector<std::uint8_t> gzip(const std::string& text);

/// A direct-USB centrifuge on the device side of a pty reached through a link whose name
/// contains "ttyACM": serves the object pool and reads and writes variables by (index, offset).
class UsbSimulator {
 public:
  explicit UsbSimulator(const std::string& pool = kObjectPool, const std::string& link_name = "usb-sim-ttyACM0");
  ~UsbSimulator();

  const std::string& port() const { return link; }
  testsupport::PtyPeer& peer() { return line; }

  /// Sets the value bytes (little-endian) of a variable.
  void set(std::uint16_t index, std::uint16_t offset, std::vector<std::uint8_t> value);
  void set_number(std::uint16_t index, std::uint16_t offset, std::uint64_t value, std::size_t width);
  /// A variable that reads as the number of read requests for it received so far.
  void set_counting(std::uint16_t index, std::uint16_t offset);
  /// Every complete request, in hex.
  std::vector<std::string> requests() const;
  void clear_requests();
  /// The requests since the last call, which the simulator then lets go.
  std::vector<std::string> take_requests();
  /// Whether requests, writes and the line's bytes are kept for their readers (from the start).
  void keep_records(bool keep);
  /// Writes of (index, offset), in order.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> writes() const;
  /// Stops answering; the test writes the replies itself.
  void set_silent(bool silent);
  /// The next request is answered with these bytes instead.
  void script_reply(std::vector<std::uint8_t> bytes);
  /// Replaces the compressed object pool that 0xA0 returns.
  void set_pool_bytes(std::vector<std::uint8_t> bytes);
  /// Each reply begins this long after its request (0: at once).
  void set_reply_after(std::chrono::milliseconds after);

 private:
  void on_bytes(const std::string& chunk);
  std::vector<std::uint8_t> reply_to(const std::vector<std::uint8_t>& request);

  testsupport::TempDir dir;
  std::string link;
  mutable std::mutex mutex;
  std::vector<std::uint8_t> pool_bytes;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint8_t>> values;
  testsupport::SimRecord<std::pair<std::uint16_t, std::uint16_t>> written;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint64_t> counting;
  std::vector<std::uint8_t> pending;
  testsupport::SimRecord<std::string> seen;
  bool silent = false;
  std::chrono::milliseconds reply_after{0};
  std::vector<std::vector<std::uint8_t>> scripted;
  testsupport::PtyPeer line;
};

}  // namespace kx::device::centrifuge::sim

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx/device/centrifuge/proto_def.hpp"
#include "kx/testsupport/pty_peer.hpp"
#include "kx/testsupport/sim_record.hpp"

namespace kx::device::centrifuge::sim {

/// A legacy centrifuge on the device side of a pty: answers each complete request telegram with
/// a reply of the length its model's table gives. Values are plain fields, set under lock().
class LegacySimulator {
 public:
  struct State {
    bool running = false, error = false;
    std::uint16_t rpm = 0, rcf = 0, target_rpm = 4000, target_rcf = 1200;
    std::uint32_t runtime = 0, target_runtime = 600;
    std::int16_t temp = 4, target_temp = 4, correction = 0;
    bool lid_open = false, rcf_mode = false, fast_cool = false, open_led_off = false,
         unlimited = false;
    std::uint8_t state_code = 0, hw_revision = 3;
    std::string serial = "SN0000000001";
    std::vector<std::uint8_t> errors;  // byte triples
    std::uint32_t cycles = 1234, operation_time = 36000;
    std::uint16_t ranges[6] = {100, 15000, 10, 21000, 60, 200};  // rpm, rcf, radius
    std::int32_t runtime_range[2] = {10, 359940};
    std::int16_t temp_range[2] = {-10, 40};
    bool accept = true;          // reply byte 1 of commands: 0x06 or 0x15
    bool silent = false;         // no reply at all
    int corrupt_replies = 0;     // the next replies get a wrong checksum
    std::uint8_t corrupt_command = 0;  // every reply to this command gets one (0: none)
    bool answer_short_identity = true;  // answer a C9267 read of a 34-byte model at all
    bool count_rpm = false;      // every actual-values request received adds 1 to rpm first
    // The reply begins this long after its request, as a telegram takes tens of milliseconds at
    // 9600 baud (0: at once).
    std::chrono::milliseconds reply_after{0};
  };

  /// model: a 6-character code (34-byte identity) or a 4-character one (11-byte identity).
  LegacySimulator(std::string model, std::string sw_revision = "01.5");
  ~LegacySimulator();

  testsupport::PtyPeer& peer() { return line; }
  const std::string& port() const { return line.slave_path(); }

  /// Every complete request received, in hex ("84 01 85").
  std::vector<std::string> requests() const;
  void clear_requests();
  /// The requests since the last call, which the simulator then lets go.
  std::vector<std::string> take_requests();
  /// Whether requests and the line's bytes are kept for their readers (from the start).
  void keep_records(bool keep);
  /// Number of received requests with this command byte.
  std::size_t count(std::uint8_t command) const;

  /// The state, to change under the returned lock.
  State& state() { return values; }
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex); }

 private:
  void on_bytes(const std::string& chunk);
  std::vector<std::uint8_t> reply_to(const std::vector<std::uint8_t>& request);

  std::string model;
  std::string sw_revision;
  std::shared_ptr<ICentrifugeProtoDef> table;
  mutable std::mutex mutex;
  State values;
  std::vector<std::uint8_t> pending;
  testsupport::SimRecord<std::string> seen;
  testsupport::PtyPeer line;
};

/// Hex text of bytes, separated by spaces.
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace kx::device::centrifuge::sim

/*
 * Plays the device side of a legacy centrifuge on a pty. Bytes arrive through the line's callback
 * into on_bytes, which collects them in pending, cuts them into request telegrams by their length
 * byte, logs each as hex in seen, and has reply_to build the answer from State using the model's
 * protocol table. Every touch of pending, seen and values happens under mutex, while the replies
 * are written to the line only after the lock is released.
 */
#include "legacy_simulator.hpp"

#include <cstdio>
#include <thread>

namespace kx::device::centrifuge::sim {
namespace {

// Big-endian: 0x1234 at 1 gives r[1] = 0x12 and r[2] = 0x34. A value that would run past the end
// of r is dropped whole.
void put16(std::vector<std::uint8_t>& r, std::size_t at, std::uint16_t v) {
  if (at + 1 >= r.size()) return;
  r[at] = static_cast<std::uint8_t>(v >> 8);
  r[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::vector<std::uint8_t>& r, std::size_t at, std::uint32_t v) {
  if (at + 3 >= r.size()) return;
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Text that runs past the end of r is cut off, and a short text leaves the bytes after it
// unchanged.
void put_text(std::vector<std::uint8_t>& r, std::size_t at, const std::string& text) {
  for (std::size_t i = 0; i < text.size() && at + i < r.size(); ++i)
    r[at + i] = static_cast<std::uint8_t>(text[i]);
}

// Any 4-character code gets C9267, and a 6-character code other than the two named gets C9272.
std::shared_ptr<ICentrifugeProtoDef> table_for(const std::string& model) {
  if (model.size() == 4) return std::make_shared<C9267>();
  if (model == "009520") return std::make_shared<C9587>();
  if (model == "009528") return std::make_shared<C9547>();
  return std::make_shared<C9272>();
}

}  // namespace

// {0x84, 0x01, 0x85} gives "84 01 85". The 4-byte buffer holds the two digits and the terminating
// NUL.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[4];
  for (const auto byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

// The header declares model before table, so table_for reads an initialized model. The line is
// started last, so the callback finds every member ready.
LegacySimulator::LegacySimulator(std::string model_code, std::string sw)
    : model(std::move(model_code)), sw_revision(std::move(sw)), table(table_for(model)) {
  line.start([this](const std::string& chunk) { on_bytes(chunk); });
}

// The line is unplugged in the body, before any member its callback touches is destroyed.
LegacySimulator::~LegacySimulator() { line.unplug(); }

std::vector<std::string> LegacySimulator::requests() const {
  std::lock_guard<std::mutex> guard(mutex);
  return seen.held();
}

std::vector<std::string> LegacySimulator::take_requests() {
  std::lock_guard<std::mutex> guard(mutex);
  return seen.take();
}

void LegacySimulator::keep_records(bool keep) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    seen.keep(keep);
  }
  // Only seen is changed under the mutex; the line's setting is made after the lock is released.
  line.keep_received(keep);
}

void LegacySimulator::clear_requests() {
  std::lock_guard<std::mutex> guard(mutex);
  seen.clear();
}

std::size_t LegacySimulator::count(std::uint8_t command) const {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", command);
  std::size_t n = 0;
  // Each entry is compared on its first two hex digits, so command 0x80 counts every entry that
  // starts with "80".
  for (const auto& request : requests()) n += request.compare(0, 2, digits) == 0;
  return n;
}

void LegacySimulator::on_bytes(const std::string& chunk) {
  std::vector<std::uint8_t> answer;
  std::chrono::milliseconds after{0};
  {
    std::lock_guard<std::mutex> guard(mutex);
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    // A telegram is the command byte, a length byte n and n more bytes, so "84 01 85" needs 3
    // bytes. A partial telegram stays in pending until a later chunk completes it.
    while (pending.size() >= 2 && pending.size() >= pending[1] + 2u) {
      std::vector<std::uint8_t> request(pending.begin(), pending.begin() + pending[1] + 2);
      pending.erase(pending.begin(), pending.begin() + pending[1] + 2);
      seen.add(hex(request));
      // The counter rises before the reply is built, so the reply already carries the new rpm.
      if (request[0] == 0x80 && values.count_rpm) ++values.rpm;
      // Requests that arrive while the simulator is silent, or at any rate other than 9600 baud,
      // are still logged but get no answer.
      if (values.silent || line.baud_rate() != 9600) continue;
      const auto reply = reply_to(request);
      answer.insert(answer.end(), reply.begin(), reply.end());
    }
    after = values.reply_after;
  }
  // The delay and the write happen outside the lock, and the replies to every telegram in one
  // chunk go out in a single write.
  if (answer.empty()) return;
  if (after.count() > 0) std::this_thread::sleep_for(after);
  line.write(std::string(answer.begin(), answer.end()));
}

std::vector<std::uint8_t> LegacySimulator::reply_to(const std::vector<std::uint8_t>& request) {
  const std::uint8_t command = request[0];
  const std::int32_t length = table->getLengthOfTelegram(command);
  // A negative length means the command has no reply, and nothing is sent back.
  if (length < 0) return {};
  // The one variable-length reply: [0x83, 3, two bytes, checksum].
  std::vector<std::uint8_t> r(length == 0 ? 5 : static_cast<std::size_t>(length), 0);
  if (length == 0) r[1] = 3;
  r[0] = command;
  const State& s = values;
  const std::uint8_t ack = s.accept ? 0x06 : 0x15;
  switch (command) {
    case 0x11:
      r[1] = static_cast<std::uint8_t>((s.running ? 0x80 : 0) | (s.error ? 0x40 : 0));
      break;
    case 0x41:
      if (model.size() == 4) {
        put_text(r, 2, model);
        put_text(r, 7, sw_revision.substr(0, 3));
      } else {
        put_text(r, 1, "IDENTITY");
        put_text(r, 19, model);
        put_text(r, 26, sw_revision.substr(0, 4));
      }
      break;
    case 0x42: r[1] = s.hw_revision; break;
    case 0x37: put_text(r, 1, s.serial.substr(0, 12)); break;
    case 0x47:
      // The error bytes stop before the last byte, which holds the checksum.
      for (std::size_t i = 0; i < s.errors.size() && 1 + i < r.size() - 1; ++i) r[1 + i] = s.errors[i];
      break;
    case 0x55: put32(r, 1, s.cycles); break;
    case 0x57: put32(r, 2, s.operation_time); break;
    case 0x80:
      put16(r, 1, s.rpm);
      put16(r, 3, s.rcf);
      put32(r, 5, s.runtime);
      put16(r, 9, static_cast<std::uint16_t>(s.temp));
      r[15] = static_cast<std::uint8_t>((s.unlimited ? 0x80 : 0) | (s.fast_cool ? 0x10 : 0) |
                                        (s.open_led_off ? 0x04 : 0));
      r[16] = static_cast<std::uint8_t>((s.lid_open ? 0x80 : 0) | (s.rcf_mode ? 0x01 : 0));
      r[25] = s.state_code;
      break;
    case 0x81:
      put16(r, 2, s.target_rpm);
      put16(r, 4, s.target_rcf);
      put32(r, 6, s.target_runtime);
      put16(r, 10, static_cast<std::uint16_t>(s.target_temp));
      break;
    case 0x82: put16(r, 8, static_cast<std::uint16_t>(s.correction)); break;
    case 0x84:
      put16(r, 2, s.ranges[0]);
      put16(r, 4, s.ranges[1]);
      put16(r, 6, s.ranges[2]);
      put16(r, 8, s.ranges[3]);
      put32(r, 10, static_cast<std::uint32_t>(s.runtime_range[0]));
      put32(r, 14, static_cast<std::uint32_t>(s.runtime_range[1]));
      put16(r, 18, static_cast<std::uint16_t>(s.temp_range[0]));
      put16(r, 20, static_cast<std::uint16_t>(s.temp_range[1]));
      put16(r, 22, s.ranges[4]);
      put16(r, 24, s.ranges[5]);
      break;
    case 0x90:
      r[1] = ack;
      if (s.accept && request.size() > 2) {
        if (request[2] == 0x10) values.running = true;
        if (request[2] == 0x20) values.running = false;
        if (request[2] == 0x40) values.lid_open = true;
        if (request[2] == 0x80) values.lid_open = false;
      }
      break;
    case 0x38:
      r[1] = ack;
      if (s.accept && request.size() >= 15) values.serial.assign(request.begin() + 2, request.begin() + 14);
      break;
    case 0x83: r[2] = 0x12; r[3] = 0x34; break;
    default: r[1] = ack; break;
  }
  std::uint8_t sum = 0;
  // The checksum is the XOR of every byte but the last: [0x11, 0x80] gives 0x91.
  for (std::size_t i = 0; i + 1 < r.size(); ++i) sum ^= r[i];
  r.back() = sum;
  // A pending corrupt_replies count is used up first. Flipping bits with 0x5A makes the checksum
  // wrong.
  if (values.corrupt_replies > 0) {
    --values.corrupt_replies;
    r.back() ^= 0x5A;
  } else if (values.corrupt_command != 0 && command == values.corrupt_command) {
    r.back() ^= 0x5A;
  }
  // A 34-byte identity must not pass as a short one.
  if (command == 0x41 && r.size() == 34) {
    std::uint8_t prefix = 0;
    // If the first 10 bytes XOR to r[10], they would pass as a valid 11-byte identity. Flipping
    // one bit in both r[10] and the last byte breaks that match and leaves the full checksum as it
    // was.
    for (std::size_t i = 0; i < 10; ++i) prefix ^= r[i];
    if (prefix == r[10]) r[10] ^= 0x01, r.back() ^= 0x01;
  }
  return r;
}

}  // namespace kx::device::centrifuge::sim

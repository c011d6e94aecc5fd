/*
 * Plays a Modbus RTU freezer on a pseudo-terminal with a map of 65536 registers. The peer's reader
 * thread passes incoming bytes to on_bytes, which decodes frames with the rtu codec and records
 * them in frames. Unless muted or addressed to another slave, each frame is answered by a scripted
 * Answer, by the raw reply or by answer over the register map. Scripted replies meant to come late
 * go into held, and the sender thread writes them when they fall due. Both threads and the tests'
 * setters share the registers, events and scripting state under mutex. The constructor fills the
 * map before it starts the sender and then the reader, and the destructor unplugs the reader
 * before it stops the sender.
 */
#include "m127_simulator.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "kx/device/freezer/m127_registers.hpp"
#include "kx/device/serial/modbus_rtu.hpp"
#include "kx/device/serial/register_accessors.hpp"

namespace kx::device::freezer::sim {

namespace reg = M127::reg;

namespace {

// The only slave address answered; frames for other slaves are recorded but get no reply.
constexpr std::uint8_t slave = 1;
// One register for every 16-bit address.
constexpr std::size_t register_count = 0x10000;

// Packs major.minor as the high and low byte, so "3.4" gives 0x0304; a text without a point has
// minor 0, and a text without a leading number makes stoi throw.
std::uint16_t version_register(const std::string& text) {
  const auto point = text.find('.');
  const int major = std::stoi(text.substr(0, point));
  const int minor = point == std::string::npos ? 0 : std::stoi(text.substr(point + 1));
  return static_cast<std::uint16_t>(((major & 0xFF) << 8) | (minor & 0xFF));
}

// Names that control's set verb accepts, each mapped to its register address.
const std::map<std::string, int>& register_names() {
  static const std::map<std::string, int> names = {
      {"temperature", reg::chamber_temperature}, {"ambient", reg::ambient_temperature},
      {"battery", reg::battery_value},           {"set_point", reg::chamber_set_point},
      {"low_alarm", reg::chamber_low_alarm},     {"low_warn", reg::chamber_low_warn},
      {"high_warn", reg::chamber_high_warn},     {"high_alarm", reg::chamber_high_alarm},
      {"alarm_state", reg::chamber_alarm_state}, {"state", reg::chamber_state},
      {"mains", reg::mains_supply_state},        {"battery_state", reg::battery_state},
      {"fan1", reg::fan1_state},                 {"serial_code", reg::serial_code},
  };
  return names;
}

}  // namespace

M127Simulator::M127Simulator(const std::string& id, const std::string& firmware, const std::string& serial)
    : registers(register_count, 0) {
  set_text(reg::identification, id, 4);
  set_register(reg::profile_version, 0x0102);
  const std::uint16_t fw = version_register(firmware);
  set_register(reg::firmware_version, fw);
  set_register(reg::hardware_version, 0x0200);
  // The firmware version decides the form of the serial: new firmware stores it as text in six
  // registers, older firmware as a 32-bit code split over two registers, high word first.
  if (M127::version_from_register(fw).isNewFirmware()) {
    set_text(reg::serial_number, serial.empty() ? "SN0123456789" : serial, 6);
  } else {
    // stoul throws on a serial that is not a number, which ends construction.
    const auto code = static_cast<std::uint32_t>(serial.empty() ? 0 : std::stoul(serial));
    set_register(reg::serial_code, static_cast<std::uint16_t>(code >> 16));
    set_register(reg::serial_code + 1, static_cast<std::uint16_t>(code & 0xFFFF));
  }
  set_float(reg::chamber_temperature, -80.0f);
  set_float(reg::ambient_temperature, 21.5f);
  set_float(reg::chamber_set_point, -80.0f);
  set_float(reg::chamber_low_alarm, -90.0f);
  set_float(reg::chamber_low_warn, -85.0f);
  set_float(reg::chamber_high_warn, -75.0f);
  set_float(reg::chamber_high_alarm, -70.0f);
  // Every state register from chamber_state through fan4_state starts at 1.
  for (int state = reg::chamber_state; state <= reg::fan4_state; ++state) set_register(state, 1);
  // The sender starts before the reader, whose first chunk may already queue held replies.
  sender = std::thread([this] { send_held(); });
  peer.start([this](const std::string& chunk) { on_bytes(chunk); });
}

// stopping is set under the lock and only then notified, so send_held cannot miss it between its
// check and its wait.
M127Simulator::~M127Simulator() {
  // The reader first: it uses the registers and may hold replies back.
  peer.unplug();
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  held_changed.notify_all();
  sender.join();
}

void M127Simulator::set_register(int address, std::uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  // at() throws std::out_of_range for an address outside the map.
  registers.at(static_cast<std::size_t>(address)) = value;
}

std::uint16_t M127Simulator::get_register(int address) const {
  std::lock_guard<std::mutex> lock(mutex);
  return registers.at(static_cast<std::size_t>(address));
}

// A float occupies address and address + 1, in the order dcba_from_float gives.
void M127Simulator::set_float(int address, float value) {
  const auto pair = registers::dcba_from_float(value);
  set_register(address, pair[0]);
  set_register(address + 1, pair[1]);
}

void M127Simulator::set_text(int address, const std::string& text, int count) {
  const auto values = M127::registers_from_text(text, static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) set_register(address + i, values[static_cast<std::size_t>(i)]);
}

void M127Simulator::push_event(std::uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex);
  events.push_back(code);
  present_event();
}

// Called with mutex held. Shows the front event's code high word first, sets the low id word to 1
// while any event waits and to 0 otherwise, and shows the number of events.
void M127Simulator::present_event() {
  const std::uint32_t code = events.empty() ? 0 : events.front();
  registers[reg::event_code] = static_cast<std::uint16_t>(code >> 16);
  registers[reg::event_code + 1] = static_cast<std::uint16_t>(code & 0xFFFF);
  registers[reg::event_id + 1] = events.empty() ? 0 : 1;
  registers[reg::event_count] = static_cast<std::uint16_t>(events.size());
}

void M127Simulator::delay_next_reply(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex);
  next_delay = pause;
}

void M127Simulator::set_muted(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  muted = value;
}

void M127Simulator::set_raw_reply(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  raw_reply = bytes;
}

void M127Simulator::answer_next(int address, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex);
  answers.emplace_back(address, std::move(answer));
}

// Runs on the sender thread. It waits for the earliest held reply to fall due, then writes it with
// the lock released so that the reader and the setters can go on; sending counts a reply that has
// left held but is not yet written, for late_replies_pending.
void M127Simulator::send_held() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stopping) {
    if (held.empty()) {
      held_changed.wait(lock);
      continue;
    }
    const auto next = held.begin();
    // Checked again after every wake, since an earlier reply may have been added or stopping set
    // meanwhile.
    if (std::chrono::steady_clock::now() < next->first) {
      held_changed.wait_until(lock, next->first);
      continue;
    }
    const std::string bytes = next->second;
    held.erase(next);
    ++sending;
    lock.unlock();
    peer.write(bytes);
    lock.lock();
    --sending;
  }
}

std::size_t M127Simulator::late_replies_pending() const {
  std::lock_guard<std::mutex> lock(mutex);
  // Scripted answers whose request has not come yet but whose own reply will be held count too, so
  // a late reply is counted from the moment it is scripted until it is written.
  const auto scripted = std::count_if(answers.begin(), answers.end(), [](const auto& given) {
    return given.second.own && given.second.own_after.count() > 0;
  });
  return held.size() + sending + static_cast<std::size_t>(scripted);
}

// A parse failure in stol, stoul, stoi or stof is caught, and the line then reports as unknown.
bool M127Simulator::control(const std::string& text) {
  std::istringstream words(text);
  std::string verb, name, value;
  words >> verb >> name >> value;
  try {
    if (verb == "mute") return set_muted(true), true;
    if (verb == "unmute") return set_muted(false), true;
    if (verb == "unplug") return peer.unplug(), true;
    // late and push_event take their number from the second word.
    if (verb == "late") return delay_next_reply(std::chrono::milliseconds(std::stol(name))), true;
    if (verb == "push_event") return push_event(static_cast<std::uint32_t>(std::stoul(name))), true;
    if (verb == "set" && !value.empty()) {
      const auto named = register_names().find(name);
      // A name not in the table is read as a number; base 0 lets stoi accept a prefix, so "0x10"
      // gives 16.
      const int address = named != register_names().end() ? named->second : std::stoi(name, nullptr, 0);
      // A value with a point is a float over two registers; at the serial code address it is a
      // decimal 32-bit code over two registers; anywhere else it is one register, with base
      // prefixes allowed.
      if (value.find('.') != std::string::npos) {
        set_float(address, std::stof(value));
      } else if (address == reg::serial_code) {
        const auto code = static_cast<std::uint32_t>(std::stoul(value));
        set_register(address, static_cast<std::uint16_t>(code >> 16));
        set_register(address + 1, static_cast<std::uint16_t>(code & 0xFFFF));
      } else {
        set_register(address, static_cast<std::uint16_t>(std::stoul(value, nullptr, 0)));
      }
      return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::vector<M127Simulator::Frame> M127Simulator::requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return frames.held();
}

std::vector<M127Simulator::Frame> M127Simulator::take_requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return frames.take();
}

void M127Simulator::keep_records(bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    frames.keep(keep);
  }
  peer.keep_received(keep);
}

// Called with mutex held, for a frame that decoded as ok. end is one past the last register: a
// read at 0xFFFF for 2 gives 0x10001, which lies past the map, so the reply is exception code 2.
std::vector<std::uint8_t> M127Simulator::answer(const std::vector<std::uint8_t>& frame) {
  rtu::Request request;
  (void)rtu::decode_request(frame.data(), frame.size(), request);
  const std::size_t end = static_cast<std::size_t>(request.address) + request.count;
  if (end > register_count) return rtu::exception_response(slave, request.function, 2);
  // Function 3 reads; every other function that decodes is handled as a write of request.values.
  if (request.function == rtu::read_function)
    return rtu::read_response(slave, registers.data() + request.address, request.count);
  for (std::uint16_t i = 0; i < request.count; ++i) registers[request.address + i] = request.values[i];
  // Writing 0 to the current event's id acknowledges it: the next one becomes current.
  if (request.address <= reg::event_id + 1 && end > static_cast<std::size_t>(reg::event_id) &&
      registers[reg::event_id] == 0 && registers[reg::event_id + 1] == 0 && !events.empty()) {
    // Needs a write that touched one of the two id words and left both at zero; presenting the
    // next event sets the low id word back to 1 if an event remains.
    events.pop_front();
    present_event();
  }
  return rtu::write_response(slave, request.address, request.count);
}

// Bytes are ignored unless the line shows 38400 baud and two stop bits.
void M127Simulator::on_bytes(const std::string& chunk) {
  if (peer.baud_rate() != 38400 || !peer.two_stop_bits()) return;
  std::string replies;
  std::vector<std::size_t> answered;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    while (!pending.empty()) {
      rtu::Request request;
      const rtu::FrameResult result = rtu::decode_request(pending.data(), pending.size(), request);
      // A partial frame stays in pending until more bytes arrive.
      if (result.status == rtu::FrameStatus::incomplete) break;
      if (result.status != rtu::FrameStatus::ok) {
        // No silent interval on a pty to resynchronise on: what is there is dropped.
        pending.clear();
        break;
      }
      const std::vector<std::uint8_t> frame(pending.begin(), pending.begin() + static_cast<long>(result.length));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(result.length));
      // Every decoded frame is recorded with its arrival time, answered or not; its number lets
      // the reply time be filled in later.
      const std::size_t number = frames.add({frame, std::chrono::steady_clock::now()});
      if (muted || request.slave != slave) continue;
      answered.push_back(number);
      // Takes the first answer that is for any request (-1) or whose address lies in the request's
      // range: a request at 10 for 4 matches 10 to 13.
      const auto scripted = std::find_if(answers.begin(), answers.end(), [&](const auto& given) {
        return given.first < 0 || (request.address <= given.first && given.first < request.address + request.count);
      });
      // A scripted answer comes first, then raw_reply, then the normal reply.
      if (scripted != answers.end()) {
        replies += scripted->second.first;
        if (scripted->second.own) {
          // The own reply is computed now, so a write changes the registers at once even when its
          // reply is held back.
          const auto reply = answer(frame);
          if (scripted->second.own_after.count() > 0) {
            held.emplace(std::chrono::steady_clock::now() + scripted->second.own_after,
                         std::string(reply.begin(), reply.end()));
            held_changed.notify_all();
          } else {
            replies.append(reply.begin(), reply.end());
          }
        }
        answers.erase(scripted);
      } else if (!raw_reply.empty()) {
        replies += raw_reply;
      } else {
        const auto reply = answer(frame);
        replies.append(reply.begin(), reply.end());
      }
      // The largest delay set during the chunk applies once to all its replies, and clearing
      // next_delay limits it to one reply.
      delay = std::max(delay, next_delay);
      next_delay = std::chrono::milliseconds(0);
    }
  }
  if (replies.empty()) return;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // All replies for the chunk go out in one write, and every answered frame still recorded gets
  // this same time.
  const auto written = std::chrono::steady_clock::now();
  peer.write(replies);
  std::lock_guard<std::mutex> lock(mutex);
  // A frame taken out or not kept meanwhile has no one to read the time.
  for (const std::size_t number : answered) {
    if (Frame* frame = frames.find(number)) frame->replied = written;
  }
}

}  // namespace kx::device::freezer::sim

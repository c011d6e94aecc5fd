/*
 * Plays a B4874 freezer on a pseudo-terminal. The peer's reader thread hands each chunk of
 * incoming bytes to on_bytes, which collects them in pending, cuts out telegrams that end in CR
 * (followed by two checksum bytes for the CRC type), records each one and answers it from the
 * texts map through answer. Between exchanges, tests steer the replies with set_reply,
 * delay_next_reply, set_muted and answer_next, or with the text commands of control. Shared
 * members are touched only under mutex, and the line is written only after the lock is released.
 */
#include "b4874_simulator.hpp"

#include <sstream>
#include <thread>

#include "kx/device/freezer/b4874_protocol.hpp"

namespace kx::device::freezer::sim {

B4874Simulator::B4874Simulator(PROTOCOL_TYPE type_) : type(type_) {
  // Default reply texts, keyed by the request's command character; answer returns them for
  // commands without a case of their own, and an unknown command gets an empty text.
  texts = {{'!', "1,A,5"}, {'%', "B4874SIM"}, {'*', "mAAAAB"}, {'?', "2.13"}, {'A', "-70"}, {'C', "-90"},
           {'F', "0"},     {'Q', "-80"},      {'T', "-80"},    {'U', "-79"},  {'V', "-78"}, {'L', "0"}};
  // The reader starts last, so that type and texts are set before the first byte can arrive.
  peer.start([this](const std::string& chunk) { on_bytes(chunk); });
}

void B4874Simulator::set_reply(char command, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  texts[command] = text;
}

std::string B4874Simulator::reply(char command) const {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = texts.find(command);
  return found == texts.end() ? std::string() : found->second;
}

void B4874Simulator::delay_next_reply(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(mutex);
  next_delay = pause;
}

void B4874Simulator::set_muted(bool value) {
  std::lock_guard<std::mutex> lock(mutex);
  muted = value;
}

void B4874Simulator::answer_next(char command, std::string first, std::chrono::milliseconds own_after) {
  std::lock_guard<std::mutex> lock(mutex);
  scripted[command] = {std::move(first), own_after};
}

std::string B4874Simulator::reply_telegram(char command, const std::string& text) const {
  std::string reply = "#";
  reply += static_cast<char>(0x80);
  reply += command;
  reply += text;
  reply += '\r';
  // The checksum covers every byte up to and including the CR and is appended low byte first.
  if (type == PROTOCOL_TYPE::B4874_CRC) {
    const std::uint16_t crc = B4874::calculateCRC(reply);
    reply += static_cast<char>(crc & 0xFF);
    reply += static_cast<char>(crc >> 8);
  }
  return reply;
}

bool B4874Simulator::control(const std::string& text) {
  std::istringstream words(text);
  std::string verb, name;
  words >> verb;
  // The comma operator runs the setter and then yields true, so every known verb reports success.
  if (verb == "mute") return set_muted(true), true;
  if (verb == "unmute") return set_muted(false), true;
  if (verb == "unplug") return peer.unplug(), true;
  if (verb == "late") {
    long ms = 0;
    if (!(words >> ms)) return false;
    return delay_next_reply(std::chrono::milliseconds(ms)), true;
  }
  // Only a one-character name is a command; a missing value leaves value empty, so the reply text
  // becomes empty.
  if (verb == "set" && (words >> name) && name.size() == 1) {
    std::string value;
    words >> value;
    return set_reply(name[0], value), true;
  }
  return false;
}

std::vector<std::string> B4874Simulator::requests() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received.held();
}

std::vector<std::string> B4874Simulator::take_requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return received.take();
}

void B4874Simulator::keep_records(bool keep) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    received.keep(keep);
  }
  peer.keep_received(keep);
}

int B4874Simulator::count(char command) const {
  std::lock_guard<std::mutex> lock(mutex);
  // request[1] is the command byte after the address byte; a one-byte record counts for nothing.
  int n = 0;
  for (const auto& request : received.held())
    if (request.size() > 1 && request[1] == command) ++n;
  return n;
}

int B4874Simulator::replies_sent() const {
  std::lock_guard<std::mutex> lock(mutex);
  return sent;
}

bool B4874Simulator::line_matches() const {
  // Type 1 needs 38400 baud with two stop bits, any other type 9600 baud with one; on a mismatch,
  // on_bytes drops the bytes unread.
  if (type == PROTOCOL_TYPE::B4874_CRC) return peer.baud_rate() == 38400 && peer.two_stop_bits();
  return peer.baud_rate() == 9600 && !peer.two_stop_bits();
}

std::string B4874Simulator::answer(char command, const std::string& data) {
  switch (command) {
    case 'I': texts['*'] = data; return data;
    case '@': return data;
    case 'L': return data;
    case 'S': texts['Q'] = data; return "Y";
    case 'W': texts['A'] = data; return "Y";
    case 'X': texts['C'] = data; return "Y";
    default: {
      const auto found = texts.find(command);
      return found == texts.end() ? std::string() : found->second;
    }
  }
}

void B4874Simulator::on_bytes(const std::string& chunk) {
  if (!line_matches()) return;
  const bool with_checksum = type == PROTOCOL_TYPE::B4874_CRC;
  std::string replies;
  std::string behind;
  std::chrono::milliseconds behind_after{0};
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending += chunk;
    while (true) {
      const auto cr = pending.find('\r');
      // A telegram is complete once a CR has come in, plus its two checksum bytes for the CRC
      // type; until then the bytes wait for the next chunk.
      if (cr == std::string::npos || (with_checksum && pending.size() < cr + 3)) break;
      const std::size_t end = cr + 1 + (with_checksum ? 2 : 0);
      // The telegram starts at the last byte with bit 7 set before its CR; bytes before it
      // are noise (a Modbus frame of a probe, for instance).
      std::size_t first = cr;
      while (first > 0 && (static_cast<unsigned char>(pending[first - 1]) & 0x80) == 0) --first;
      // Needs a byte with bit 7 set and at least one byte between it and the CR. Example: pending
      // "\x81T\r" gives cr 2, the scan stops at first 1, and the telegram is bytes 0 to 2.
      const bool found = first > 0 && cr - first >= 1;
      const std::string telegram = found ? pending.substr(first - 1, end - (first - 1)) : std::string();
      // Bytes up to end are dropped even when no telegram was found, so a frame without a start
      // byte cannot stall the loop.
      pending.erase(0, end);
      if (!found) continue;
      received.add(telegram);
      const unsigned char address = static_cast<unsigned char>(telegram[0]) & 0x7F;
      const char command = telegram[1];
      const std::size_t text_end = telegram.find('\r');
      // A telegram that differs from request_telegram built from its address, command and text,
      // checksum included, stays recorded but gets no reply.
      if (with_checksum && B4874::request_telegram(address, static_cast<B4874::COMMAND>(command),
                                                   telegram.substr(2, text_end - 2), true) != telegram)
        continue;
      // While muted, requests are still recorded but get no reply and add nothing to sent.
      if (muted) continue;
      std::string reply = "#";
      // The reply echoes the request's address with bit 7 set, together with its command.
      reply += static_cast<char>(address | 0x80);
      reply += command;
      reply += answer(command, telegram.substr(2, text_end - 2));
      reply += '\r';
      if (with_checksum) {
        const std::uint16_t crc = B4874::calculateCRC(reply);
        reply += static_cast<char>(crc & 0xFF);
        reply += static_cast<char>(crc >> 8);
      }
      // A scripted command sends its first text now and holds its real reply in behind; each
      // script entry is used once.
      const auto script = scripted.find(command);
      if (script != scripted.end()) {
        replies += script->second.first;
        behind += reply;
        behind_after = script->second.own_after;
        scripted.erase(script);
      } else {
        replies += reply;
      }
      ++sent;
      // The largest delay set during the chunk holds back all of its replies once, and clearing
      // next_delay limits it to one reply.
      delay = std::max(delay, next_delay);
      next_delay = std::chrono::milliseconds(0);
    }
  }
  if (replies.empty() && behind.empty()) return;
  // Delaying here, on the reader thread, also holds back the requests that follow.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (!replies.empty()) peer.write(replies);
  if (behind.empty()) return;
  // The held reply follows own_after later, still on the reader thread.
  std::this_thread::sleep_for(behind_after);
  peer.write(behind);
}

}  // namespace kx::device::freezer::sim

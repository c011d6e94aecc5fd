/*
 * Simulates a direct-USB centrifuge for tests. A PtyPeer serves a pty under a link in a temporary
 * directory and passes each chunk the host writes to on_bytes. on_bytes splits the chunk into
 * length-prefixed frames and answers each one through reply_to: command 0xA0 returns the
 * gzip-compressed object pool, 0xA3 reads and 0xA7 writes a map of value bytes keyed by (index,
 * offset). Tests shape the device with setters (values, counters, scripted replies, silence,
 * delay) and inspect the recorded requests and writes. The line's callback shares all this state
 * with the test thread, guarded by one mutex.
 */
#include "usb_simulator.hpp"

#include <zlib.h>

#include <stdexcept>
#include <thread>

#include "legacy_simulator.hpp"

namespace kx::device::centrifuge::sim {

// The default pool that the constructor compresses. Records carry an index, and variables carry an
// id used as the byte offset, a typ and, for strings, a length. The Misc and Orphan entries leave
// out attributes the others carry, and one Misc variable adds its own index.
const char* const kObjectPool = R"(<?xml version="1.0"?>
<cefu>
  <record name="DeviceInfo" index="1">
    <variable name="CefuType" id="0" typ="string" length="8"/>
    <variable name="CefuName" id="8" typ="string" length="16"/>
    <variable name="SerialNo" id="24" typ="string" length="12"/>
    <variable name="OperationHours" id="36" typ="uint32"/>
    <record name="Cycles"><variable name="Cycles" id="40" typ="uint32" array="2"/></record>
  </record>
  <record name="DispInfo" index="2">
    <variable name="Version_FW_Str" id="0" typ="string" length="6"/>
    <variable name="Version_HW" id="6" typ="uint8"/>
  </record>
  <record name="DeviceState" index="3">
    <record name="bState">
      <variable name="Running" id="0" typ="bool"/>
      <variable name="Finished" id="1" typ="bool"/>
      <variable name="GlobalErr" id="2" typ="bool"/>
    </record>
  </record>
  <record name="DeviceSettings" index="4">
    <record name="Struct"><variable name="BitSettings" id="0" typ="uint8"/></record>
  </record>
  <record name="ActualData" index="5">
    <variable name="Rpm" id="0" typ="int16"/>
    <variable name="Rcf" id="2" typ="int16"/>
    <variable name="Time" id="4" typ="uint32"/>
  </record>
  <record name="TargetData" index="6">
    <variable name="Rpm" id="0" typ="int16"/>
    <variable name="Rcf" id="2" typ="int16"/>
    <variable name="Time" id="4" typ="uint32"/>
  </record>
  <record name="InputData" index="7">
    <variable name="Rpm" id="0" typ="int16"/>
    <variable name="Rcf" id="2" typ="int16"/>
    <variable name="Time" id="4" typ="uint32"/>
  </record>
  <record name="Limits" index="8">
    <variable name="Rpm_Min" id="0" typ="uint16"/>
    <variable name="Rpm_Max" id="2" typ="uint16"/>
    <variable name="Rcf_Min" id="4" typ="uint16"/>
    <variable name="Rcf_Max" id="6" typ="uint16"/>
    <variable name="Radius_Min" id="8" typ="uint16"/>
    <variable name="Radius_Max" id="10" typ="uint16"/>
    <variable name="Time_Min" id="12" typ="uint32"/>
    <variable name="Time_Max" id="16" typ="uint32"/>
  </record>
  <record name="Lid" index="9">
    <record name="Struct"><record name="bStates">
      <variable name="Err" id="0" typ="bool"/>
      <variable name="Open" id="1" typ="bool"/>
    </record></record>
  </record>
  <record name="DeviceEvents" index="10">
    <record name="Control"><record name="Event">
      <variable name="StartRun" id="0" typ="bool"/>
      <variable name="StopRun" id="1" typ="bool"/>
      <variable name="OpenLid" id="2" typ="bool"/>
      <variable name="RpmRcfSwitch" id="3" typ="bool"/>
    </record></record>
  </record>
  <record name="Misc" index="11">
    <variable name="Own" id="5" typ="uint8" index="12"/>
    <variable name="NoLength" id="6" typ="string"/>
    <variable name="NoId" typ="uint8"/>
    <variable name="NoTyp" id="7"/>
  </record>
  <record name="Orphan"><variable name="X" id="1" typ="uint8"/></record>
</cefu>
)";

// The window bits 15 + 16 make zlib write a gzip header and trailer instead of a zlib wrapper.
std::vector<std::uint8_t> gzip(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound plus a margin sizes the buffer for the whole output, so the single Z_FINISH call
  // below can finish the stream in one pass.
  std::vector<std::uint8_t> out(deflateBound(&stream, text.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Trims the buffer to the bytes deflate actually produced.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Members are built in declaration order, and line is declared last, so every field the callback
// touches exists before start hands it this.
UsbSimulator::UsbSimulator(const std::string& pool, const std::string& link_name)
    : link(dir.file(link_name)), pool_bytes(gzip(pool)) {
  // The pty is made reachable under link before the reader starts, so the path is in place once
  // construction returns.
  line.claim_link(link);
  line.start([this](const std::string& chunk) { on_bytes(chunk); });
}

// Unplugs the line first, while the rest of the members are still alive.
UsbSimulator::~UsbSimulator() { line.unplug(); }

void UsbSimulator::set(std::uint16_t index, std::uint16_t offset, std::vector<std::uint8_t> value) {
  std::lock_guard<std::mutex> guard(mutex);
  // Replaces any earlier bytes, including those of a counting variable; the counter keeps running
  // and then writes over as many bytes as the new value has.
  values[{index, offset}] = std::move(value);
}

void UsbSimulator::set_number(std::uint16_t index, std::uint16_t offset, std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> bytes;
  // Little-endian, low byte first: value 0x1234 with width 3 gives 34 12 00.
  for (std::size_t i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  set(index, offset, bytes);
}

std::vector<std::string> UsbSimulator::requests() const {
  std::lock_guard<std::mutex> guard(mutex);
  return seen.held();
}

void UsbSimulator::clear_requests() {
  std::lock_guard<std::mutex> guard(mutex);
  seen.clear();
  // Clears the write log too, so requests and writes start over together.
  written.clear();
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> UsbSimulator::writes() const {
  std::lock_guard<std::mutex> guard(mutex);
  return written.held();
}

std::vector<std::string> UsbSimulator::take_requests() {
  std::lock_guard<std::mutex> guard(mutex);
  return seen.take();
}

void UsbSimulator::keep_records(bool keep) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    seen.keep(keep);
    written.keep(keep);
  }
  // The line's own record setting is changed after the guarded block has released the mutex.
  line.keep_received(keep);
}

void UsbSimulator::set_silent(bool value) {
  std::lock_guard<std::mutex> guard(mutex);
  silent = value;
}

void UsbSimulator::script_reply(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(mutex);
  scripted.push_back(std::move(bytes));
}

void UsbSimulator::set_pool_bytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(mutex);
  pool_bytes = std::move(bytes);
}

void UsbSimulator::set_reply_after(std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> guard(mutex);
  reply_after = after;
}

void UsbSimulator::on_bytes(const std::string& chunk) {
  std::vector<std::uint8_t> answer;
  std::chrono::milliseconds after{0};
  {
    std::lock_guard<std::mutex> guard(mutex);
    // A chunk may end mid-frame; bytes stay in pending until the rest arrives.
    pending.insert(pending.end(), chunk.begin(), chunk.end());
    // Loops so that one chunk holding several requests yields several answers, appended in order.
    while (pending.size() >= 4) {
      // Bytes 2 and 3 hold the payload length, low byte first. For example 08 00 gives a 12-byte
      // frame.
      const std::size_t total = 4 + (pending[2] | (std::size_t{pending[3]} << 8));
      if (pending.size() < total) break;
      std::vector<std::uint8_t> request(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
      // Every complete frame is recorded, including those answered by a script or left unanswered
      // while silent.
      seen.add(hex(request));
      // The counter is bumped before the reply is built, so the first read after set_counting
      // returns 1. The count is spread little-endian over the stored bytes, which are 4 unless set
      // resized them.
      if (request[1] == 0xA3 && request.size() >= 12) {
        const auto found = counting.find({static_cast<std::uint16_t>(request[4] | (request[5] << 8)),
                                          static_cast<std::uint16_t>(request[8] | (request[9] << 8))});
        if (found != counting.end()) {
          std::uint64_t n = ++found->second;
          auto& value = values[found->first];
          for (auto& byte : value) byte = static_cast<std::uint8_t>(n), n >>= 8;
        }
      }
      // A scripted reply takes the place of exactly one request's answer, ahead of silence and of
      // reply_to; the request is still counted and recorded.
      if (!scripted.empty()) {
        answer.insert(answer.end(), scripted.front().begin(), scripted.front().end());
        scripted.erase(scripted.begin());
        continue;
      }
      if (silent) continue;
      const auto reply = reply_to(request);
      answer.insert(answer.end(), reply.begin(), reply.end());
    }
    after = reply_after;
  }
  // Nothing is written when every frame went unanswered or a script was empty.
  if (answer.empty()) return;
  // The sleep and the write happen outside the lock, so setters and readers are not blocked during
  // the delay.
  if (after.count() > 0) std::this_thread::sleep_for(after);
  line.write(std::string(answer.begin(), answer.end()));
}

void UsbSimulator::set_counting(std::uint16_t index, std::uint16_t offset) {
  std::lock_guard<std::mutex> guard(mutex);
  counting[{index, offset}] = 0;
  // Counters read as 4 bytes unless the request asks for another width.
  values[{index, offset}].assign(4, 0);
}

// Called from on_bytes with the mutex held and with at least 4 bytes in request.
std::vector<std::uint8_t> UsbSimulator::reply_to(const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> data;
  const std::uint8_t command = request[1];
  if (command == 0xA0) {
    // The stored bytes are sent as they are; set_pool_bytes can make them anything.
    data = pool_bytes;
  } else if ((command == 0xA3 || command == 0xA7) && request.size() >= 12) {
    // The reply data starts with request bytes 4 to 11 echoed back; index, offset and bit count
    // are parsed from them.
    data.assign(request.begin() + 4, request.begin() + 12);
    const std::uint16_t index = static_cast<std::uint16_t>(request[4] | (request[5] << 8));
    const std::uint16_t offset = static_cast<std::uint16_t>(request[8] | (request[9] << 8));
    const std::uint16_t bits = static_cast<std::uint16_t>(request[10] | (request[11] << 8));
    if (command == 0xA3) {
      // operator[] creates an empty entry for an unset key, so an unknown variable reads as zeros.
      auto value = values[{index, offset}];
      // A bit count of 1 reads one byte; otherwise bits / 8 bytes, cut or zero-padded. For example
      // 16 gives 2 bytes and 4 gives none.
      value.resize(bits == 1 ? 1 : bits / 8, 0);
      data.insert(data.end(), value.begin(), value.end());
    } else {
      // Stores everything after the 12-byte header as the new value, whatever its length.
      values[{index, offset}].assign(request.begin() + 12, request.end());
      written.add({index, offset});
    }
    data.push_back(0x06);
  } else {
    // Unknown commands and short read or write frames get no reply at all.
    return {};
  }
  // The length field counts only data; the two trailing bytes follow outside it. For example, a
  // 16-bit read has 8 + 2 + 1 = 11 data bytes, giving header 02 A3 0B 00.
  std::vector<std::uint8_t> reply{0x02, command, static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(data.size() >> 8)};
  reply.insert(reply.end(), data.begin(), data.end());
  reply.push_back(0x0D);
  reply.push_back(0x0A);
  return reply;
}

}  // namespace kx::device::centrifuge::sim

/*
 * Plays a mixer on a Unix seqpacket socket for tests. The constructor seeds the serial-number and
 * firmware fields, binds the socket and starts serve() on a thread. serve() accepts one connection
 * at a time, wraps it in DeviceHidStream (64-byte reports: byte 1 the length, then up to 62 bytes
 * of data) under a CSingleMultiStream link set up with 3, and answers each request block through
 * answer(). control() runs on the caller's thread and changes State under its mutex: field values,
 * texts, and one-shot faults such as dropped, held, late or stale replies, corrupted payloads,
 * deafness and unplugging. Reports, exchanges and control lines are logged into State::frames,
 * which new_frames() drains.
 */
#include "mixer_simulator.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <sstream>

#include "kx/device/mixer/framework_helper.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/oxa/framework.hpp"
#include "kx/oxa/multistream.hpp"
#include "kx/testsupport/sim_program.hpp"

namespace kx::device::mixer::test {

// Shared by the serve thread and control(). control() changes every field while holding mutex; the
// atomics are the ones that serve() and the accessors also read without it.
struct MixerSimulator::State {
  std::mutex mutex;
  // Per command, a map from byte offset to byte value that answer() copies over each reply. set<T>
  // fills it in native byte order, so on a little-endian host set<uint16_t>(c, 4, 0x0305) stores
  // 0x05 at 4 and 0x03 at 5.
  std::map<std::uint16_t, std::map<int, std::uint8_t>> fields;
  // Per text command, the text that answer() serves one character per request.
  std::map<std::uint16_t, std::string> texts;
  // Log lines with the prefixes "in ", "out ", "exchange " and "control ", kept until new_frames()
  // takes them.
  std::vector<std::string> frames;
  // How many of the next ACK chunks Flush swallows instead of sending.
  int drop_acks = 0;
  // How many of the next DATA headers have their following chunk corrupted.
  int crc_errors = 0;
  bool silent = false;
  std::atomic<bool> unplugged{false};
  std::atomic<bool> stopping{false};
  // The socket of the current connection, or -1; "unplug" shuts it down to wake the blocked
  // reader.
  std::atomic<int> connection{-1};
  bool recording = true;
  // Counts every request block read, including the ones that go unanswered because they are
  // ignored.
  std::atomic<std::uint64_t> exchanges{0};
  // Used once: serve() swaps it out for 0 when it takes it.
  int delay_ms = 0;
  // Used once: the command number written into the next reply instead of the request's own.
  int wrong_command = -1;
  // "drop-ack": the command whose next request goes unacknowledged.
  int drop_ack_command = -1;
  // "stale-after": the command whose next request gets its last reply again behind the
  // acknowledgement.
  int stale_after_command = -1;
  // "late-into": the command whose next request is answered late, and after how long; then that
  // late reply, which goes once due behind the acknowledgement of a later request of its command.
  int late_into_command = -1;
  std::chrono::milliseconds late_into_after{0};
  struct LateReply {
    std::uint16_t command;
    std::array<unsigned char, CMessageMixerCommand::SIZE + 1> block;
    std::chrono::steady_clock::time_point due;
  };
  std::optional<LateReply> late_reply;
  // "stale": the next acknowledgement is held, and then waits in held_ack until a packet leaves.
  bool hold_ack = false;
  std::vector<unsigned char> held_ack;
  // "deaf": the host's reports stay unread, until "hear" or deaf_until.
  bool deaf = false;
  std::optional<std::chrono::steady_clock::time_point> deaf_until;
  // Set once the reading has stopped for "deaf".
  std::atomic<bool> not_reading{false};
  // A deaf state with a deadline ends at the first check after that deadline; without a deadline
  // it lasts until "hear".
  bool is_deaf() {
    std::lock_guard<std::mutex> lock(mutex);
    if (deaf && deaf_until && std::chrono::steady_clock::now() >= *deaf_until) {
      deaf = false;
    }
    return deaf;
  }
  // Commands whose requests are taken but not answered.
  std::set<std::uint16_t> ignored;
  // "ignore-nth": the command, and how many of its requests until the one not answered.
  int ignore_nth_command = -1;
  // Counted down on each request of ignore_nth_command. For "ignore-nth 7 3", requests 1 and 2 of
  // command 7 are answered, the third is not, and the command is then cleared so later ones are
  // answered again.
  int ignore_nth_count = 0;
  // Whether the request of the command is to be taken but not answered.
  bool ignores(std::uint16_t command) {
    if (ignore_nth_command == command && --ignore_nth_count == 0) {
      ignore_nth_command = -1;
      return true;
    }
    return ignored.count(command) != 0;
  }
  // Replies that went out after a "delay" or together with a late reply.
  std::atomic<std::uint64_t> delayed{0};
  // Read by serve() before every Get, so a change applies from the next request on.
  std::atomic<unsigned int> reply_timeout_ms{oxa::CSingleMultiStreamLink::REPLY_TIMEOUT_MS};

  // Does nothing when recording is off; otherwise appends the prefix and the bytes in hex.
  void record(const std::string& prefix, const unsigned char* data, std::size_t size) {
    if (!recording) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(prefix + kx::testsupport::hex(std::vector<std::uint8_t>(data, data + size)));
  }
  template <typename T>
  void set(std::uint16_t command, int offset, T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      fields[command][offset + static_cast<int>(i)] = bytes[i];
    }
  }
};

namespace {

// Exactly one control message (WIRE_SIZE bytes) with the marker in byte 0 and the given type in
// byte 7.
bool is_control_message(const std::vector<unsigned char>& chunk, unsigned char type) {
  return chunk.size() == oxa::CMultiStreamControlMessage::WIRE_SIZE && chunk[0] == oxa::CMultiStreamControlMessage::MARKER &&
         chunk[7] == type;
}

// A chunk that starts with a packet's header (and may hold its payload).
bool is_packet(const std::vector<unsigned char>& chunk) {
  // Longer than one control message, which is what Flush produces when it merges a DATA header
  // with its payload.
  return chunk.size() > oxa::CMultiStreamControlMessage::WIRE_SIZE &&
         chunk[0] == oxa::CMultiStreamControlMessage::MARKER && chunk[7] == oxa::DATA;
}

/// The device end of the HID reports on a connected socket: host output reports in, input
/// reports of 64 bytes out.
class DeviceHidStream : public oxa::ICommunicationStream {
 public:
  DeviceHidStream(int socket, MixerSimulator::State& state) : socket(socket), state(state) {}

  // Drops unread input and unflushed output alike.
  std::uint32_t Sync() override {
    input.clear();
    output.clear();
    return 0;
  }
  int GetCount() override { return static_cast<int>(input.size()); }
  // All or nothing: receive() is called until enough bytes are queued; on failure the bytes read
  // so far stay in input for the next call. With input_timeout 20, a 1-byte read waits 20 ms per
  // report, a 21-byte payload read 100 ms per report.
  std::uint32_t GetData(unsigned char* data, int length) override {
    // A packet's payload (the one read of more than a byte) is waited for once its header came,
    // whatever was left of the wait that read the header: the host sends the two in reports of
    // their own, which a loaded host may send some milliseconds apart.
    const unsigned int wait = length > 1 && input_timeout < PAYLOAD_WAIT_MS ? PAYLOAD_WAIT_MS : input_timeout;
    while (input.size() < static_cast<std::size_t>(length)) {
      if (!receive(wait)) {
        return oxa::stream_code::READ_FAILED;
      }
    }
    for (int i = 0; i < length; ++i) {
      data[i] = input.front();
      input.pop_front();
    }
    return 0;
  }
  // Reads exactly the object's serialized size, then maps the archive's result to a stream code; a
  // read failure is returned before any decoding.
  std::uint32_t GetObject(oxa::ISerializable& object) override {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(oxa::CArchive::GetSerializedSize(object)));
    const std::uint32_t code = GetData(bytes.data(), static_cast<int>(bytes.size()));
    return code != 0 ? code
                     : oxa::StreamCodeFromArchiveCode(
                           oxa::CArchive::DeserializeFromBuffer(object, bytes.data(), static_cast<int>(bytes.size())));
  }
  unsigned int GetStreamID() override { return 0; }
  void SetInputTimeout(unsigned int milliseconds) override { input_timeout = milliseconds; }
  unsigned int GetInputTimeout() override { return input_timeout; }
  void SetOutputTimeout(unsigned int) override {}
  unsigned int GetOutputTimeout() override { return 0; }
  // Chunks that fit together leave in one report (a packet's header and its payload).
  std::uint32_t Flush() override {
    // Merges queued chunks while their total stays within the 62 data bytes of a report: a 16-byte
    // header and a 21-byte payload (37 bytes) leave in one report, while 16 and 50 bytes (66)
    // leave in two.
    while (!output.empty()) {
      std::vector<unsigned char> chunk = std::move(output.front());
      output.pop_front();
      while (!output.empty() && chunk.size() + output.front().size() <= 62) {
        chunk.insert(chunk.end(), output.front().begin(), output.front().end());
        output.pop_front();
      }
      std::vector<unsigned char> held;
      {
        std::lock_guard<std::mutex> lock(state.mutex);
        // drop_acks is decremented only while positive; "silent" suppresses every chunk, not just
        // ACKs.
        if (state.silent || (is_control_message(chunk, oxa::ACK) && state.drop_acks > 0 && state.drop_acks-- > 0)) {
          continue;
        }
        // One ACK is parked in held_ack instead of being sent, and "stale" is then spent.
        if (is_control_message(chunk, oxa::ACK) && state.hold_ack) {
          state.hold_ack = false;
          state.held_ack = std::move(chunk);
          continue;
        }
        // The next outgoing packet takes the held ACK along, so the host sees that ACK only after
        // the packet.
        if (is_packet(chunk)) {
          held.swap(state.held_ack);
        }
      }
      // Sends happen outside the lock, so control() is not blocked by a slow socket.
      if (!send(chunk) || (!held.empty() && !send(held))) {
        return oxa::stream_code::SEND_FAILED;
      }
    }
    return 0;
  }
  // The acknowledgement held by "stale", when no packet is to go before it.
  std::uint32_t ReleaseHeldAck() {
    std::vector<unsigned char> held;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      held.swap(state.held_ack);
    }
    return held.empty() || send(held) ? 0 : oxa::stream_code::SEND_FAILED;
  }
  // Chunks are only queued; nothing reaches the socket before Flush.
  std::uint32_t PutData(unsigned char* data, int length) override {
    output.emplace_back(data, data + length);
    return 0;
  }
  std::uint32_t PutObject(oxa::ISerializable& object) override {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(oxa::CArchive::GetSerializedSize(object)));
    int written = 0;
    oxa::CArchive::SerializeToBuffer(object, bytes.data(), static_cast<int>(bytes.size()), &written);
    return PutData(bytes.data(), written);
  }

 private:
  // Builds a 64-byte report: byte 0 stays 0, byte 1 holds the chunk's length and at most 62 data
  // bytes follow. The report is logged as "in " before sending, and success means all 64 bytes
  // went out.
  bool send(const std::vector<unsigned char>& chunk) {
    unsigned char report[64] = {};
    report[1] = static_cast<unsigned char>(chunk.size());
    std::memcpy(report + 2, chunk.data(), chunk.size() < 62 ? chunk.size() : 62);
    state.record("in ", report, sizeof report);
    return ::send(socket, report, sizeof report, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof report);
  }

  static constexpr unsigned int PAYLOAD_WAIT_MS = 100;

  // One host report into the FIFO within the time-out (at most 200 ms, so that the
  // simulator notices its end); false when none came. A deaf mixer reads nothing.
  bool receive(unsigned int timeout) {
    // Stops reading at once during shutdown or after an unplug, so GetData fails and serve's loops
    // can end.
    if (state.stopping || state.unplugged) {
      return false;
    }
    // Waits are capped at 200 ms so the stop flags are checked at least that often.
    const int wait = timeout < 200 ? static_cast<int>(timeout) : 200;
    // A deaf mixer leaves the host's reports queued in the socket and only sleeps, for at most 20
    // ms, then reports nothing.
    if (state.is_deaf()) {
      state.not_reading = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait < 20 ? wait : 20));
      return false;
    }
    state.not_reading = false;
    pollfd descriptor{socket, POLLIN, 0};
    if (::poll(&descriptor, 1, wait) <= 0) {
      return false;
    }
    unsigned char report[64];
    const ssize_t size = ::recv(socket, report, sizeof report, 0);
    // Zero or an error means the peer is gone: closed ends serve's per-connection loop.
    if (size <= 0) {
      closed = true;
      return false;
    }
    state.record("out ", report, static_cast<std::size_t>(size));
    // A report too short to hold a length byte is counted as read but adds no data.
    if (size < 2) {
      return true;
    }
    // Byte 1 is bounded by what actually arrived: in a 64-byte report, 37 gives 37 bytes, while
    // 200 gives 62.
    const int length = report[1] < size - 2 ? report[1] : static_cast<int>(size) - 2;
    std::vector<unsigned char> chunk(report + 2, report + 2 + length);
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.silent) {
        return true;
      }
      // A request block: its packet's acknowledgement follows.
      if (state.drop_ack_command >= 0 && chunk.size() == CMessageMixerCommand::SIZE + 1 && chunk[0] == 0 &&
          (chunk[1] | chunk[2] << 8) == state.drop_ack_command) {
        state.drop_ack_command = -1;
        ++state.drop_acks;
      }
      // After a DATA header is seen with crc_errors left, the next chunk (the payload) gets its
      // first byte flipped so the link's data-CRC check fails; the header itself is left intact.
      if (corrupt_next && !chunk.empty()) {
        chunk[0] ^= 0xFF;
        corrupt_next = false;
      } else if (is_control_message(chunk, oxa::DATA) && state.crc_errors > 0) {
        --state.crc_errors;
        corrupt_next = true;
      }
    }
    input.insert(input.end(), chunk.begin(), chunk.end());
    return true;
  }

 public:
  bool closed = false;

 private:
  int socket;
  MixerSimulator::State& state;
  std::deque<unsigned char> input;
  std::deque<std::vector<unsigned char>> output;
  unsigned int input_timeout = 200;
  bool corrupt_next = false;
};

constexpr std::uint16_t TEXT_COMMANDS[] = {CMD_BLOCK_NAME, CMD_PROGRAMME_NAME, CMD_LID_NAME};

// The reply to a request: the request with the command's fields, or one character of a text.
void answer(MixerSimulator::State& state, CMessageMixerCommand& message) {
  std::lock_guard<std::mutex> lock(state.mutex);
  const std::uint16_t command = message.getCommand();
  message.setU16(2, 0);
  for (const std::uint16_t text_command : TEXT_COMMANDS) {
    if (command == text_command) {
      const std::string& text = state.texts[command];
      const std::size_t index = message.getU8(4);
      message.setU8(5, index < text.size() ? static_cast<unsigned char>(text[index]) : 0);
    }
  }
  for (const auto& [offset, byte] : state.fields[command]) {
    message.setU8(offset, byte);
  }
}

}  // namespace

MixerSimulator::MixerSimulator(std::string path, std::string serial, std::string firmware, bool record)
    : socket_path(std::move(path)), state(std::make_shared<State>()) {
  state->recording = record;
  for (std::size_t i = 0; i < 16; ++i) {
    state->fields[CMD_SERIAL_NUMBER][4 + static_cast<int>(i)] =
        i < serial.size() ? static_cast<std::uint8_t>(serial[i]) : 0;
  }
  std::istringstream parts(firmware);
  std::string part;
  for (int offset = 4; offset <= 10 && std::getline(parts, part, '.'); offset += 2) {
    state->set<std::uint16_t>(CMD_FIRMWARE_VERSION, offset, static_cast<std::uint16_t>(std::stoul(part)));
  }
  listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ::unlink(socket_path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
    throw std::runtime_error("cannot listen on " + socket_path);
  }
  // The thread starts last, once state and the listener are ready.
  thread = std::thread([this] { serve(); });
}

// stopping is set first so both loops in serve() end; the join comes before the close so the
// thread never polls a closed descriptor.
MixerSimulator::~MixerSimulator() {
  state->stopping = true;
  ::shutdown(listener, SHUT_RDWR);
  thread.join();
  ::close(listener);
  ::unlink(socket_path.c_str());
}

void MixerSimulator::serve() {
  // A framework of its own unless the process has one up (a benchmark with both ends).
  std::unique_ptr<FrameworkHelper> framework;
  // Starts a framework only when none is running yet in the process.
  if (oxa::FrameworkOperatingSystem() == nullptr) {
    framework = std::make_unique<FrameworkHelper>();
    framework->Startup();
  }
  // The 100 ms poll makes the stop flags be checked even when no one connects.
  while (!state->stopping && !state->unplugged) {
    pollfd descriptor{listener, POLLIN, 0};
    if (::poll(&descriptor, 1, 100) <= 0) {
      continue;
    }
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      continue;
    }
    // Published so that "unplug" can shut this connection down from control().
    state->connection = socket;
    {
      // The scope destroys the link and the stream before the socket is closed.
      DeviceHidStream stream(socket, *state);
      oxa::CSingleMultiStream<1024> link;
      link.Setup(&stream, 3);
      link.SetReplyTimeout(state->reply_timeout_ms);
      std::array<unsigned char, CMessageMixerCommand::SIZE + 1> block{};
      // The last reply block to each command.
      std::map<std::uint16_t, std::array<unsigned char, CMessageMixerCommand::SIZE + 1>> replies;
      while (!state->stopping && !state->unplugged && !stream.closed) {
        // A wait set meanwhile holds from the next request on.
        link.SetReplyTimeout(state->reply_timeout_ms);
        // A failed or timed-out read just retries; the loop condition re-checks the stop flags and
        // the closed socket.
        if (link.Get(block.data(), static_cast<int>(block.size())) != 0) {
          continue;
        }
        CMessageMixerCommand message;
        // Byte 0 of the block is skipped; the message starts at byte 1.
        std::memcpy(message.m_Bytes.data(), block.data() + 1, CMessageMixerCommand::SIZE);
        const auto last = replies.find(message.getCommand());
        bool held = false;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          held = !state->held_ack.empty();
        }
        // With an ACK held by "stale" and an earlier reply to this command, that old reply is sent
        // now so that the held ACK leaves right behind it through Flush.
        if (held && last != replies.end()) {
          // The held acknowledgement leaves right after this packet.
          std::array<unsigned char, CMessageMixerCommand::SIZE + 1> again = last->second;
          link.Put(again.data(), static_cast<int>(again.size()));
          link.Flush();
        }
        // Sends the held ACK on its own if no packet took it along above.
        stream.ReleaseHeldAck();
        ++state->exchanges;
        // Logs the request from its byte 4 on, before any decision whether to answer it.
        state->record("exchange " + std::to_string(message.getCommand()) + " ", message.m_Bytes.data() + 4,
                      CMessageMixerCommand::SIZE - 4);
        int delay = 0;
        bool answer_late = false;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          // An ignored request gets no reply and leaves any delay, wrong command and late reply
          // for the next request.
          if (state->ignores(message.getCommand())) {
            continue;
          }
          std::swap(delay, state->delay_ms);
          // From here on message.getCommand() returns the substituted number, so the checks below,
          // answer() and the replies map all use it.
          if (state->wrong_command >= 0) {
            message.setU16(0, static_cast<std::uint16_t>(state->wrong_command));
            state->wrong_command = -1;
          }
          if (state->late_into_command == message.getCommand()) {
            state->late_into_command = -1;
            answer_late = true;
          }
        }
        // The reply is built now but not sent, and is kept with its due time; the host gets
        // nothing for this request.
        if (answer_late) {
          // The reply as it is now, kept for a later request of the command.
          answer(*state, message);
          MixerSimulator::State::LateReply late{message.getCommand(), {}, {}};
          std::memcpy(late.block.data() + 1, message.m_Bytes.data(), CMessageMixerCommand::SIZE);
          std::lock_guard<std::mutex> lock(state->mutex);
          late.due = std::chrono::steady_clock::now() + state->late_into_after;
          state->late_reply = late;
          continue;
        }
        bool late_goes = false;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          // The late reply goes only with a request of its command that comes after the due time;
          // it is put before the current reply and flushed together with it below.
          if (state->late_reply && state->late_reply->command == message.getCommand() &&
              std::chrono::steady_clock::now() >= state->late_reply->due) {
            auto again = state->late_reply->block;
            state->late_reply.reset();
            link.Put(again.data(), static_cast<int>(again.size()));
            late_goes = true;
          }
        }
        bool stale_after = false;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          // Needs an earlier reply to this command: that old block is put ahead of the new reply,
          // so the host reads a stale reply first.
          if (state->stale_after_command == message.getCommand() && last != replies.end()) {
            state->stale_after_command = -1;
            stale_after = true;
          }
        }
        if (stale_after) {
          std::array<unsigned char, CMessageMixerCommand::SIZE + 1> again = last->second;
          link.Put(again.data(), static_cast<int>(again.size()));
        }
        answer(*state, message);
        // Sleeps in 5 ms steps so that a stop or an unplug cuts the delay short.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        while (std::chrono::steady_clock::now() < due && !state->stopping && !state->unplugged) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        block[0] = 0;
        std::memcpy(block.data() + 1, message.m_Bytes.data(), CMessageMixerCommand::SIZE);
        // The block as sent is kept as the last reply for the stale and held-ACK cases.
        replies[message.getCommand()] = block;
        link.Put(block.data(), static_cast<int>(block.size()));
        link.Flush();
        if (delay > 0 || late_goes) {
          ++state->delayed;
        }
      }
    }
    // Once the connection ends, the outer loop waits for the next one unless unplugged, which ends
    // serve() altogether.
    state->connection = -1;
    ::close(socket);
  }
}

// Returns whether the line was understood; only understood lines are logged as "control " plus the
// line.
bool MixerSimulator::control(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  bool known = true;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    // "set name block <text>" takes the rest of the line, spaces included, as the text.
    if (verb == "set") {
      std::string first;
      words >> first;
      if (first == "name") {
        std::string which;
        std::string text;
        words >> which;
        std::getline(words >> std::ws, text);
        // The mixer keeps single bytes: the degree sign is its byte 0xB0.
        for (std::size_t at; (at = text.find("\xC2\xB0")) != std::string::npos;) {
          text.replace(at, 2, "\xB0");
        }
        const std::map<std::string, std::uint16_t> commands{
            {"block", CMD_BLOCK_NAME}, {"lid", CMD_LID_NAME}, {"programme", CMD_PROGRAMME_NAME}};
        // Only the names block, lid and programme are known.
        known = commands.count(which) == 1;
        if (known) {
          state->texts[commands.at(which)] = text;
        }
      } else {
        // Accepts "set 12 u16@4 300", "set 12 u16 at 4 300" and "set 12 u16 4 300". For "set 12
        // u16 at 4 0x12C", "at" is skipped, the field becomes "u16@4", and base 0 reads 0x12C as
        // 300.
        std::string field;
        std::string value;
        words >> field;
        if (field.find('@') == std::string::npos) {
          // Also "u16 at 4" and "u16 4".
          std::string offset;
          words >> offset;
          if (offset == "at") {
            words >> offset;
          }
          field += "@" + offset;
        }
        words >> value;
        const auto at = field.find('@');
        // After the rewrite above the field always holds '@', so a missing value is what makes the
        // line unknown.
        known = at != std::string::npos && !value.empty();
        if (known) {
          const auto command = static_cast<std::uint16_t>(std::stoul(first));
          const std::string type = field.substr(0, at);
          const int offset = std::stoi(field.substr(at + 1));
          if (type == "u8") {
            state->set<std::uint8_t>(command, offset, static_cast<std::uint8_t>(std::stoul(value, nullptr, 0)));
          } else if (type == "u16") {
            state->set<std::uint16_t>(command, offset, static_cast<std::uint16_t>(std::stoul(value, nullptr, 0)));
          } else if (type == "u32") {
            state->set<std::uint32_t>(command, offset, static_cast<std::uint32_t>(std::stoul(value, nullptr, 0)));
          } else if (type == "f32") {
            state->set<float>(command, offset, std::stof(value));
          } else {
            known = false;
          }
        }
      }
    } else if (verb == "drop-acks") {
      // A count of ACKs to drop, used from the next ACK on.
      words >> state->drop_acks;
    } else if (verb == "drop-ack" || verb == "stale-after") {
      int command = -1;
      words >> command;
      known = !words.fail() && command >= 0;
      // Each of the two takes one command number, used by its next request only.
      if (known) {
        (verb == "drop-ack" ? state->drop_ack_command : state->stale_after_command) = command;
      }
    } else if (verb == "late-into") {
      int command = -1;
      int after = -1;
      words >> command >> after;
      known = !words.fail() && command >= 0 && after >= 0;
      if (known) {
        state->late_into_command = command;
        state->late_into_after = std::chrono::milliseconds(after);
      }
    } else if (verb == "crc-error") {
      // A count of DATA packets whose payload is corrupted.
      words >> state->crc_errors;
    } else if (verb == "delay") {
      // Delays only the next answered reply, in milliseconds.
      words >> state->delay_ms;
    } else if (verb == "command") {
      words >> state->wrong_command;
    } else if (verb == "ignore" || verb == "answer") {
      std::uint16_t command = 0;
      words >> command;
      known = !words.fail();
      // "answer" also cancels a pending ignore-nth of the same command.
      if (known && verb == "ignore") {
        state->ignored.insert(command);
      } else if (known) {
        state->ignored.erase(command);
        if (state->ignore_nth_command == command) state->ignore_nth_command = -1;
      }
    } else if (verb == "ignore-nth") {
      int command = -1;
      int nth = 0;
      words >> command >> nth;
      // nth must be at least 1; "ignore-nth 7 1" leaves the very next request of command 7
      // unanswered.
      known = !words.fail() && command >= 0 && nth > 0;
      if (known) {
        state->ignore_nth_command = command;
        state->ignore_nth_count = nth;
      }
    } else if (verb == "stale") {
      state->hold_ack = true;
    } else if (verb == "deaf") {
      int duration = 0;
      // A new "deaf" replaces any earlier deadline; without a number it lasts until "hear".
      state->deaf = true;
      state->deaf_until.reset();
      if (words >> duration) {
        state->deaf_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration);
      }
    } else if (verb == "hear") {
      state->deaf = false;
    } else if (verb == "silent") {
      state->silent = true;
    } else if (verb == "unplug") {
      // Ends both loops in serve(), so the simulator accepts no new connection; the shutdown wakes
      // the reader of the current one.
      state->unplugged = true;
      const int socket = state->connection;
      if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
      }
    } else {
      known = false;
    }
    if (known && state->recording) {
      state->frames.push_back("control " + line);
    }
  }
  return known;
}

std::uint64_t MixerSimulator::exchanges() const { return state->exchanges; }
std::uint64_t MixerSimulator::delayed_replies() const { return state->delayed; }
bool MixerSimulator::not_reading() const { return state->not_reading; }
// Taken by serve() before its next read.
void MixerSimulator::set_reply_timeout(std::chrono::milliseconds timeout) {
  state->reply_timeout_ms = static_cast<unsigned int>(timeout.count());
}

std::vector<std::string> MixerSimulator::new_frames() {
  std::lock_guard<std::mutex> lock(state->mutex);
  std::vector<std::string> frames;
  // The swap drains the log, so each frame is returned only once.
  frames.swap(state->frames);
  return frames;
}

}  // namespace kx::device::mixer::test

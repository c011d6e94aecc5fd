// The mixer's reply pairing: command exchanges of the USB service with a mixer played from the
// fuzz bytes behind the USB seam. Before it acknowledges a request the mixer may send packets of
// its own (stray replies of the request's command that do not answer it, as a late reply of an
// earlier exchange does) and reports of noise; after it, a reply to another command before the one
// to the request, and one of the request's command that does not answer it either, right behind
// the acknowledgement: while the line is in doubt from its opening, or behind stray packets, which
// put a line in step in doubt for that exchange. It may also leave out its acknowledgement or its
// reply. Whatever comes, an exchange that succeeds holds the reply to its own request, one that
// fails leaves the message as it was, and an exchange that the mixer answered in full succeeds.
//
// Time: a run whose mixer answers in full has a time-out, and so a doubt bound, that any machine
// keeps. A faulted run's doubt bound is a few milliseconds: past it, by the clock, the line may be
// in step again, where taking a reply of the request's command that came first is the price of a
// line in step; only then is that reply allowed.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crc32_bitwise.hpp"
#include "fuzz_check.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/oxa/multistream.hpp"
#include "mixer_fuzz.hpp"

namespace mixer_reply_pairing_fuzz {

namespace {

using namespace kx::oxa;
using namespace kx::device::mixer;
using kx::fuzz::check;
using kx::fuzz::control_message;
using Bytes = std::vector<unsigned char>;
using Block = std::array<unsigned char, CMessageMixerCommand::SIZE>;

constexpr std::uint8_t BUS = 1;
constexpr std::uint8_t ADDRESS = 4;
constexpr int MAX_EXCHANGES = 4;
constexpr int MAX_REPORT = 64;
// A mixer that answers in full is given time enough on any machine; one that leaves something out
// costs the exchange only a little.
constexpr std::chrono::milliseconds ANSWERED_TIMEOUT{2000};
constexpr std::chrono::milliseconds FAULTED_TIMEOUT{3};
// Byte 19 of the mixer's replies: its reply to the request, or a packet that answers another.
constexpr unsigned char OWN = 0x47;
constexpr unsigned char STALE = 0x53;

using Input = kx::fuzz::FuzzBytes;
using Clock = std::chrono::steady_clock;

// What the mixer does with one request.
struct Script {
  Block request{};
  Block reply{};
  // Packets of the request's command before the acknowledgement.
  unsigned stale = 0;
  // Noise reports before each packet.
  bool noise = false;
  // The header and payload of a packet in reports of their own.
  bool split = false;
  bool acknowledge = true;
  // A reply to another command after the acknowledgement.
  bool foreign = false;
  // A packet of the request's command right after the acknowledgement, its reply behind it: on the
  // first exchange (a line in doubt from its opening) or behind stray packets.
  bool late = false;
  bool answer = true;
  bool answered() const { return acknowledge && answer; }
};

// The packet of the request's command behind the acknowledgement: the reply but for byte 19.
Block late_packet(const Script& script) {
  Block late = script.reply;
  late[late.size() - 1] = STALE;
  return late;
}

// The mixer's end of the link: it takes the host's reports, answers them by the scripts in turn,
// and hands its reports over one per IN transfer.
class Mixer {
public:
  Mixer(const std::vector<Script>& scripts, Input& input) : scripts(scripts), input(input) {}

  void take(const unsigned char* report, int size) {
    check(size >= 2 && report[1] + 2 <= size, "an output report holds its chunk");
    incoming.insert(incoming.end(), report + 2, report + 2 + report[1]);
    for (;;) {
      while (!incoming.empty() && incoming.front() != CMultiStreamControlMessage::MARKER) incoming.pop_front();
      if (incoming.size() < static_cast<std::size_t>(CMultiStreamControlMessage::WIRE_SIZE)) return;
      Bytes header(incoming.begin(), incoming.begin() + CMultiStreamControlMessage::WIRE_SIZE);
      CIEEE8023CRC32 crc;
      CMultiStreamControlMessage message;
      message.Create(&crc);
      check(CArchive::DeserializeFromBuffer(message, header.data(), static_cast<int>(header.size())) == 0,
            "the host writes whole messages");
      if (incoming.size() < static_cast<std::size_t>(CMultiStreamControlMessage::WIRE_SIZE + message.m_Length)) return;
      incoming.erase(incoming.begin(), incoming.begin() + CMultiStreamControlMessage::WIRE_SIZE);
      Bytes payload(incoming.begin(), incoming.begin() + message.m_Length);
      incoming.erase(incoming.begin(), incoming.begin() + message.m_Length);
      handle(message, payload);
    }
  }

  int give(unsigned char* data, int length, int* transferred) {
    if (outgoing.empty()) return usb_error::TIMEOUT;
    const Bytes report = std::move(outgoing.front());
    outgoing.pop_front();
    *transferred = static_cast<int>(std::min<std::size_t>(report.size(), static_cast<std::size_t>(length)));
    std::memcpy(data, report.data(), static_cast<std::size_t>(*transferred));
    return 0;
  }

  // The exchange under way (its script), and whether its request was taken.
  std::size_t exchange = 0;
  bool taken = false;

private:
  void handle(const CMultiStreamControlMessage& message, const Bytes& payload) {
    if (message.m_Type == SYNC_REQUEST) {
      received = message.m_Sequence;
      const unsigned char sequence = transmitted;
      const unsigned int data_crc = kx::fuzz::crc32_bitwise(&sequence, 1);
      send(control_message(message.m_StreamID, 1, message.m_Sequence, SYNC_RESPONSE, data_crc), Bytes{sequence});
    } else if (message.m_Type == DATA) {
      check(payload.size() == CMessageMixerCommand::SIZE + 1 && payload[0] == 0, "a request block");
      const unsigned char distance = static_cast<unsigned char>(message.m_Sequence - received);
      if (distance == 0) {
        send(control_message(message.m_StreamID, 0, message.m_Sequence, ACK, 0), {});
        return;
      }
      check(distance == 1, "the host's packets in order");
      received = message.m_Sequence;
      check(!taken, "one request an exchange");
      taken = true;
      const Script& script = scripts[exchange];
      check(std::equal(script.request.begin(), script.request.end(), payload.begin() + 1), "the request as given");
      for (unsigned i = 0; i < script.stale; ++i) {
        Block stale = script.reply;
        for (std::size_t at = 4; at < stale.size(); ++at) stale[at] = static_cast<unsigned char>(input.next());
        stale[stale.size() - 1] = STALE;
        packet(script, stale);
      }
      if (script.acknowledge) {
        noise(script);
        send(control_message(message.m_StreamID, 0, message.m_Sequence, ACK, 0), {});
      }
      if (script.late) packet(script, late_packet(script));
      if (script.foreign) {
        Block other = script.reply;
        other[0] = static_cast<unsigned char>(other[0] + 1);
        packet(script, other);
      }
      if (script.answer) packet(script, script.reply);
    }
    // Acknowledgements of the mixer's packets need nothing; nothing else is sent by the host.
  }

  void packet(const Script& script, const Block& block) {
    Bytes payload{0};
    payload.insert(payload.end(), block.begin(), block.end());
    noise(script);
    ++transmitted;
    Bytes header = control_message(3, static_cast<unsigned char>(payload.size()), transmitted, DATA,
                           kx::fuzz::crc32_bitwise(payload.data(), payload.size()));
    if (script.split) {
      send(header, {});
      send(payload, {});
    } else {
      send(header, payload);
    }
  }

  // Reports without a message marker, some without payload.
  void noise(const Script& script) {
    if (!script.noise) return;
    for (unsigned count = input.next() % 3; count > 0; --count) {
      Bytes bytes(input.next() % 20);
      for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(input.next());
        if (byte == CMultiStreamControlMessage::MARKER) byte = 0x3D;
      }
      send(bytes, {});
    }
  }

  void send(const Bytes& first, const Bytes& second) {
    Bytes chunk = first;
    chunk.insert(chunk.end(), second.begin(), second.end());
    Bytes report(MAX_REPORT, 0);
    report[1] = static_cast<unsigned char>(chunk.size());
    std::copy(chunk.begin(), chunk.end(), report.begin() + 2);
    outgoing.push_back(std::move(report));
  }

  const std::vector<Script>& scripts;
  Input& input;
  std::deque<unsigned char> incoming;
  std::deque<Bytes> outgoing;
  unsigned char transmitted = 0;
  unsigned char received = 0;
};

class MixerDevice : public IUsbHidDevice {
public:
  explicit MixerDevice(Mixer& mixer) : mixer(mixer) {}
  int kernelDriverActive(int) override { return 0; }
  int detachKernelDriver(int) override { return 0; }
  int attachKernelDriver(int) override { return 0; }
  int claimInterface(int) override { return 0; }
  int releaseInterface(int) override { return 0; }
  int interruptTransfer(unsigned char endpoint, unsigned char* data, int length, int* transferred,
                        unsigned int) override {
    *transferred = 0;
    if ((endpoint & 0x80) == 0) {
      mixer.take(data, length);
      *transferred = length;
      return 0;
    }
    return mixer.give(data, length, transferred);
  }

private:
  Mixer& mixer;
};

class MixerPort : public IUsbHidPort {
public:
  explicit MixerPort(Mixer& mixer) : mixer(mixer) {}
  std::vector<UsbDeviceInfo> listDevices() override {
    return {UsbDeviceInfo{BUS, ADDRESS, true, MIXER_VENDOR_ID, MIXER_PRODUCT_ID}};
  }
  std::unique_ptr<IUsbHidDevice> open(std::uint8_t, std::uint8_t, int* error) override {
    *error = 0;
    return std::make_unique<MixerDevice>(mixer);
  }
  std::string errorText(int) override { return ""; }

private:
  Mixer& mixer;
};

std::vector<Script> scripts_of(Input& input) {
  std::vector<Script> scripts(1 + input.next() % MAX_EXCHANGES);
  for (Script& script : scripts) {
    // Few commands, so that one comes again.
    const std::uint16_t command = static_cast<std::uint16_t>(15 + input.next() % 3);
    script.request[0] = static_cast<unsigned char>(command);
    script.request[1] = static_cast<unsigned char>(command >> 8);
    for (std::size_t at = 4; at < script.request.size(); ++at) {
      script.request[at] = static_cast<unsigned char>(input.next());
    }
    script.reply = script.request;
    for (std::size_t at = 4; at < script.reply.size(); ++at) {
      script.reply[at] = static_cast<unsigned char>(input.next());
    }
    script.reply[script.reply.size() - 1] = OWN;
    const unsigned kind = input.next();
    script.stale = kind % 4;
    script.noise = (kind & 0x04) != 0;
    script.split = (kind & 0x08) != 0;
    script.foreign = (kind & 0x10) != 0;
    script.acknowledge = (kind & 0xE0) != 0xE0;
    script.answer = (kind & 0xE0) != 0xC0;
  }
  // Behind the scripts, so that inputs without it keep their meaning: bit i for script i. On a later
  // exchange the line may be in step, so the packet comes there only behind stray ones.
  const unsigned late = input.next();
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    Script& script = scripts[i];
    script.late = script.answer && ((late >> i) & 1U) != 0 && (i == 0 || script.stale > 0);
  }
  return scripts;
}

}  // namespace

KX_FUZZ_TARGET(mixer_reply_pairing) {
  kx::fuzz::mixer_framework();
  Input input{data, size};
  std::vector<Script> scripts = scripts_of(input);
  bool answered = true;
  for (const Script& script : scripts) answered = answered && script.answered();
  Mixer mixer(scripts, input);
  const std::chrono::milliseconds timeout = answered ? ANSWERED_TIMEOUT : FAULTED_TIMEOUT;
  const std::chrono::milliseconds bound = CMixerUSBCommunicationService::DOUBT_TIMEOUTS * timeout;
  // Before the opening, so that an exchange that ended within the bound from here met its packets
  // on a line in doubt: the opening's doubt, or that of stray packets on a line back in step,
  // which lasts the bound from later still.
  const Clock::time_point opened = Clock::now();
  CMixerUSBCommunicationService service(std::make_shared<MixerPort>(mixer), BUS, ADDRESS, timeout);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    CMessageMixerCommand message;
    message.m_Bytes = scripts[i].request;
    mixer.exchange = i;
    mixer.taken = false;
    const std::uint32_t status = service.CommandExchange(message);
    if (status == 0) {
      check(mixer.taken, "a reply only to a request taken");
      if (message.m_Bytes != scripts[i].reply) {
        check(scripts[i].late && message.m_Bytes == late_packet(scripts[i]) && Clock::now() - opened >= bound,
              "a reply only to its own request");
      }
    } else {
      check(message.m_Bytes == scripts[i].request, "a failed exchange leaves the message");
      check(!answered, "an exchange the mixer answered in full succeeds");
    }
  }
  return 0;
}

}  // namespace mixer_reply_pairing_fuzz

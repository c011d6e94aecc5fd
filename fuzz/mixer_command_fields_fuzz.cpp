// The mixer front's reads of reply fields and texts, each reply taken from the fuzz bytes, against
// the message layout read here (little-endian; bytes 0-1 command, 2-3 status word): every request
// carries its command and parameters; the serial number, firmware version, device status, block
// and programme names and the error log are what the replies hold; a failed exchange of a strict
// read is "Invalid response.". The other reads keep to their bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/device/mixer/mixer_device.hpp"

namespace mixer_command_fields_fuzz {

namespace {

using namespace kx::device::mixer;
using kx::fuzz::check;

constexpr int MAX_EXCHANGES = 2000;

struct Exchange {
  std::array<unsigned char, CMessageMixerCommand::SIZE> request;
  std::array<unsigned char, CMessageMixerCommand::SIZE> reply;
  std::uint32_t code;
};

unsigned u16(const std::array<unsigned char, CMessageMixerCommand::SIZE>& bytes, int at) {
  return bytes[static_cast<std::size_t>(at)] | unsigned{bytes[static_cast<std::size_t>(at) + 1]} << 8;
}

unsigned u32(const std::array<unsigned char, CMessageMixerCommand::SIZE>& bytes, int at) {
  return u16(bytes, at) | u16(bytes, at + 2) << 16;
}

// Every reply: the next 20 fuzz bytes (zeros when they run out); its first byte also picks the
// status (0 mostly). Keeps every exchange.
class FuzzMixer : public IMixerCommandExchange {
public:
  FuzzMixer(const uint8_t* data, size_t size, std::vector<Exchange>& log) : data(data), size(size), log(log) {}
  std::uint32_t CommandExchange(CMessageMixerCommand& message) override {
    if (log.size() >= MAX_EXCHANGES) {
      throw std::runtime_error("too many exchanges");
    }
    Exchange exchange{message.m_Bytes, {}, 0};
    const size_t take = size - position < exchange.reply.size() ? size - position : exchange.reply.size();
    std::memcpy(exchange.reply.data(), data + position, take);
    position += take;
    kx::oxa::CArchive::DeserializeFromBuffer(message, exchange.reply.data(), CMessageMixerCommand::SIZE);
    exchange.code = exchange.reply[0] == 0xFF ? 6 : 0;
    log.push_back(exchange);
    return exchange.code;
  }

private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  std::vector<Exchange>& log;
};

// The exchanges of one read, from first on, each checked to be the request the layout gives;
// failed when one failed (the read then must throw "Invalid response.").
class Reading {
public:
  Reading(const std::vector<Exchange>& log, std::size_t first) : log(log), at(first) {}
  // A request made afresh: the command, u16 parameter at 4, bytes 6 to 13 zero, 14 to 19 those of
  // the message before (the previous reply).
  const Exchange& next(unsigned command, unsigned parameter = 0) {
    const Exchange& exchange = take();
    check(u16(exchange.request, 0) == command && u16(exchange.request, 4) == parameter, "the request's command");
    for (std::size_t i = 0; i < exchange.request.size(); ++i) {
      if (i == 2 || i == 3 || (i >= 6 && i < 14)) {
        check(exchange.request[i] == 0, "request bytes 2, 3 and 6 to 13 zero");
      } else if (i >= 14) {
        check(exchange.request[i] == before(i), "request bytes 14 to 19 kept");
      }
    }
    return exchange;
  }
  // The previous reply with byte 4 replaced.
  const Exchange& again(unsigned char byte4) {
    const Exchange& exchange = take();
    for (std::size_t i = 0; i < exchange.request.size(); ++i) {
      check(exchange.request[i] == (i == 4 ? byte4 : before(i)), "the previous reply as the next request");
    }
    return exchange;
  }
  bool done() const { return at == log.size(); }
  bool failed = false;

private:
  const Exchange& take() {
    check(at < log.size(), "the exchanges a read needs");
    const Exchange& exchange = log[at++];
    failed = failed || exchange.code != 0;
    return exchange;
  }
  unsigned char before(std::size_t i) const { return at >= 2 ? log[at - 2].reply[i] : 0; }
  const std::vector<Exchange>& log;
  std::size_t at;
};

std::string text_reply(const Exchange& exchange) {
  std::string text;
  for (std::size_t i = 4; i < exchange.reply.size() && exchange.reply[i] != 0; ++i) text += static_cast<char>(exchange.reply[i]);
  return text;
}

std::string name_reply(Reading& reading, unsigned command, int last, bool degree) {
  std::string text;
  for (int index = 0; index <= last; ++index) {
    const Exchange& exchange = index == 0 ? reading.next(command) : reading.again(static_cast<unsigned char>(index));
    if (reading.failed) return text;
    const unsigned char character = exchange.reply[5];
    if (u16(exchange.reply, 2) == 2 || character == 0) break;
    text += degree && character == 0xB0 ? std::string("\xC2\xB0") : std::string(1, static_cast<char>(character));
  }
  return text;
}

}  // namespace

KX_FUZZ_TARGET(mixer_command_fields) {
  std::vector<Exchange> log;
  CMixerDevice device(std::make_unique<FuzzMixer>(data, size, log));
  // Runs the read; the known answer from the exchanges it made (empty: checked inside).
  const auto read = [&](const auto& operation, const auto& expected) {
    const std::size_t first = log.size();
    std::string result;
    std::string error;
    try {
      result = operation();
    } catch (const std::runtime_error& e) {
      error = e.what();
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    if (log.size() >= MAX_EXCHANGES) return;
    Reading reading(log, first);
    const std::string answer = expected(reading);
    check(reading.done(), "no exchange beyond those the read needs");
    if (reading.failed) {
      check(error == "Invalid response.", "a failed exchange refuses the read");
    } else {
      check(error.empty() && result == answer, "the read's known answer");
    }
  };
  read([&] { return device.getSerial(); }, [](Reading& r) { return text_reply(r.next(CMD_SERIAL_NUMBER)); });
  read([&] { return device.getSwRevision(); },
       [](Reading& r) {
         const auto& reply = r.next(CMD_FIRMWARE_VERSION).reply;
         return std::to_string(u16(reply, 4)) + "." + std::to_string(u16(reply, 6)) + "." + std::to_string(u16(reply, 8)) +
                "." + std::to_string(u16(reply, 10));
       });
  read([&] { return std::to_string(device.getStatus()); },
       [](Reading& r) {
         const unsigned device_state = u16(r.next(CMD_DEVICE_STATE).reply, 4);
         if (r.failed) return std::string();
         if (device_state > 2) return std::string("4");
         const unsigned state = u16(r.next(CMD_RUN_STATE).reply, 4);
         return std::to_string(state > 3 ? 4 : state);
       });
  read([&] { return device.getBlockName(); }, [](Reading& r) { return name_reply(r, CMD_BLOCK_NAME, 31, false); });
  read([&] { return device.getCurrentMixingProgramName(); },
       [](Reading& r) { return name_reply(r, CMD_PROGRAMME_NAME, 20, true); });
  read(
      [&] {
        std::string shown;
        for (const unsigned short error : device.getChronologicErrors()) shown += std::to_string(error) + ",";
        return shown;
      },
      [](Reading& r) {
        const unsigned count = u32(r.next(CMD_ERROR_LOG_COUNT).reply, 4);
        std::string shown;
        for (unsigned index = 0; index < count && !r.failed; ++index) {
          const Exchange& entry = r.next(CMD_ERROR_LOG_ENTRY, index & 0xFFFF);
          shown += std::to_string(u16(entry.reply, 6)) + ",";
        }
        return shown;
      });
  const auto attempt = [](const auto& operation) {
    try {
      operation();
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
  };
  attempt([&] { device.getTypename(); });
  attempt([&] { check(device.getProgrammeRuntime().count() >= -0x7FFFFFFFFFFFFFFF, "programme runtime"); });
  attempt([&] { device.getProgrammeRuntimeTarget(); });
  attempt([&] { device.getCurrentStepRuntime(); });
  attempt([&] { device.getCurrentSystemError(); });
  attempt([&] { device.getCurrentProgramStepParameterVisibility(); });
  return 0;
}

}  // namespace mixer_command_fields_fuzz

// The mixer front's reads of reply fields and texts, each reply taken from the fuzz bytes, against
// the message layout read here (little-endian; bytes 0-1 command, 2-3 status word): every request
// carries its command and parameters; each of the twelve reads returns what the replies hold, as
// worked out here from the layout (serial number, type name, firmware, run state, names, error
// log, system error, step visibility, and the programme and step times with their step limit and
// unlimited value); a failed strict exchange is "Invalid response.", a failed lenient one leaves
// its time not read.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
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
// status (0 mostly). A failed exchange leaves the message as it was, as the USB service does.
// Keeps every exchange, with the message as it is after it.
class FuzzMixer : public IMixerCommandExchange {
public:
  FuzzMixer(const uint8_t* data, size_t size, std::vector<Exchange>& log) : data(data), size(size), log(log) {}
  std::uint32_t CommandExchange(CMessageMixerCommand& message) override {
    if (log.size() >= MAX_EXCHANGES) {
      throw std::runtime_error("too many exchanges");
    }
    Exchange exchange{message.m_Bytes, {}, 0};
    std::array<unsigned char, CMessageMixerCommand::SIZE> reply{};
    const size_t take = size - position < reply.size() ? size - position : reply.size();
    std::memcpy(reply.data(), data + position, take);
    position += take;
    exchange.code = reply[0] == 0xFF ? 6 : 0;
    if (exchange.code == 0) {
      kx::oxa::CArchive::DeserializeFromBuffer(message, reply.data(), CMessageMixerCommand::SIZE);
    }
    exchange.reply = message.m_Bytes;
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
// failed when a strict one failed, refused when the replies hold no answer (the read then must
// throw "Invalid response.").
class Reading {
public:
  Reading(const std::vector<Exchange>& log, std::size_t first) : log(log), at(first) {}
  // A strict request made afresh: the command, u16 parameter at 4 (and at 6 when given), the other
  // bytes up to 13 zero, 14 to 19 those of the message before (the previous reply).
  const Exchange& next(unsigned command, unsigned parameter = 0, std::optional<unsigned> at6 = std::nullopt) {
    const Exchange& exchange = lenient(command, parameter, at6);
    failed = failed || exchange.code != 0;
    return exchange;
  }
  // The same request of a lenient exchange, whose failure fails no read.
  const Exchange& lenient(unsigned command, unsigned parameter = 0, std::optional<unsigned> at6 = std::nullopt) {
    const Exchange& exchange = take();
    check(u16(exchange.request, 0) == command && u16(exchange.request, 4) == parameter, "the request's command");
    check(!at6 || u16(exchange.request, 6) == *at6, "the request's parameter at 6");
    for (std::size_t i = 0; i < exchange.request.size(); ++i) {
      if (i == 2 || i == 3 || (i >= (at6 ? 8 : 6) && i < 14)) {
        check(exchange.request[i] == 0, "request bytes 2, 3 and 6 to 13 zero");
      } else if (i >= 14) {
        check(exchange.request[i] == before(i), "request bytes 14 to 19 kept");
      }
    }
    return exchange;
  }
  // The previous reply with byte 4 replaced, strict.
  const Exchange& again(unsigned char byte4) {
    const Exchange& exchange = take();
    failed = failed || exchange.code != 0;
    for (std::size_t i = 0; i < exchange.request.size(); ++i) {
      check(exchange.request[i] == (i == 4 ? byte4 : before(i)), "the previous reply as the next request");
    }
    return exchange;
  }
  bool done() const { return at == log.size(); }
  // The replies hold no answer.
  std::string refuse() {
    refused = true;
    return "";
  }
  bool failed = false;
  bool refused = false;

private:
  const Exchange& take() {
    check(at < log.size(), "the exchanges a read needs");
    return log[at++];
  }
  unsigned char before(std::size_t i) const { return at >= 2 ? log[at - 2].reply[i] : 0; }
  const std::vector<Exchange>& log;
  std::size_t at;
};

// Times in seconds as the front shows them: "unlimited" for the largest, "not read" for none.
constexpr std::int64_t UNLIMITED = std::numeric_limits<std::int64_t>::max();
using Time = std::optional<std::int64_t>;

std::string shown(const Time& time) {
  return !time ? "not read" : *time == UNLIMITED ? "unlimited" : std::to_string(*time);
}
std::string shown(const std::optional<std::chrono::seconds>& time) {
  return shown(time ? Time(time->count()) : std::nullopt);
}

// A step time field: 0xFFFFFFFF is unlimited.
Time step_time(const Exchange& exchange, int at) {
  if (exchange.code != 0) return std::nullopt;
  const unsigned value = u32(exchange.reply, at);
  return value == 0xFFFFFFFFu ? UNLIMITED : std::int64_t{value};
}

// The run state from commands 37 and 24; -1 when a strict exchange failed.
int run_state(Reading& r) {
  const unsigned device_state = u16(r.next(CMD_DEVICE_STATE).reply, 4);
  if (r.failed) return -1;
  if (device_state > 2) return 4;
  const unsigned state = u16(r.next(CMD_RUN_STATE).reply, 4);
  if (r.failed) return -1;
  return state > 3 ? 4 : static_cast<int>(state);
}

// Firmware 3.5.0.0 or newer, from command 1.
bool firmware_3_5(Reading& r) {
  const auto& reply = r.next(CMD_FIRMWARE_VERSION).reply;
  const unsigned parts[] = {u16(reply, 4), u16(reply, 6), u16(reply, 8), u16(reply, 10)};
  const unsigned least[] = {3, 5, 0, 0};
  for (int i = 0; i < 4; ++i) {
    if (parts[i] != least[i]) return parts[i] > least[i];
  }
  return true;
}

Time current_step_duration(Reading& r) {
  const Time target = step_time(r.lenient(CMD_CURRENT_STEP_DURATION), 6);
  const int state = run_state(r);
  return state == 2 ? UNLIMITED : target;
}

Time current_step_left(Reading& r) {
  const Time left = step_time(r.lenient(CMD_STEP_TIME_LEFT), 4);
  const int state = run_state(r);
  return state == 0 ? 0 : left;
}

Time current_step_runtime(Reading& r) {
  if (run_state(r) == 0 || r.failed) return 0;
  const Time runtime = step_time(r.lenient(CMD_CURRENT_STEP_RUNTIME), 6);
  if (runtime == UNLIMITED) return UNLIMITED;
  const Time target = current_step_duration(r);
  if (r.failed) return std::nullopt;
  if (target == UNLIMITED) return runtime;
  const Time left = current_step_left(r);
  if (!runtime || !target || !left) return std::nullopt;
  return *target - *left;
}

constexpr unsigned MOST_STEPS = 99;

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
    if (reading.failed || reading.refused) {
      check(error == "Invalid response.", "a failed exchange or a reply without an answer refuses the read");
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
  read([&] { return device.getTypename(); },
       [](Reading& r) {
         const std::string serial = text_reply(r.next(CMD_SERIAL_NUMBER));
         if (r.failed || serial.empty()) return r.refuse();
         // A decimal number at the start of the model number, as std::stoi reads it.
         const std::string model = serial.substr(0, 4);
         std::size_t at = model.find_first_not_of(" \t\n\v\f\r");
         bool negative = false;
         if (at != std::string::npos && (model[at] == '+' || model[at] == '-')) negative = model[at++] == '-';
         int number = 0;
         std::size_t digits = 0;
         for (; at != std::string::npos && at < model.size() && model[at] >= '0' && model[at] <= '9'; ++at, ++digits) {
           number = number * 10 + (model[at] - '0');
         }
         if (digits == 0) return r.refuse();
         const std::pair<int, const char*> names[] = {{9608, "Pallumer C"},    {9606, "Quillast C"},
                                                      {9602, "Pallumer F1.5"}, {9609, "Pallumer FP"},
                                                      {9603, "Pallumer F0.5"}, {9601, "Pallumer F2.0"}};
         for (const auto& [known, name] : names) {
           if (!negative && number == known) return std::string(name);
         }
         return std::string("invalid");
       });
  read([&] { return shown(device.getProgrammeRuntime()); },
       [](Reading& r) {
         // Counted from 1: the last id, 65535, is step 65536, beyond the steps as any id past them.
         const unsigned current = u16(r.next(CMD_STEP_NUMBER).reply, 4) + 1;
         if (r.failed) return std::string();
         if (current > MOST_STEPS) return shown(Time());
         std::int64_t sum = 0;
         for (unsigned step = 1; step < current; ++step) {
           const Time target = step_time(r.lenient(CMD_STEP_DURATION, step - 1), 6);
           if (target == UNLIMITED) return shown(UNLIMITED);
           if (!target) return shown(Time());
           sum += *target;
         }
         // The largest time stays the largest.
         const auto add = [](std::int64_t a, std::int64_t b) {
           return static_cast<std::int64_t>(std::min<__int128>(__int128{a} + b, UNLIMITED));
         };
         const Time kind = step_time(r.lenient(CMD_STEP_DURATION, current - 1), 6);
         if (kind == UNLIMITED) {
           const Time runtime = current_step_runtime(r);
           if (r.failed) return std::string();
           return shown(runtime ? Time(add(sum, *runtime)) : std::nullopt);
         }
         const Time target = step_time(r.lenient(CMD_STEP_DURATION, current - 1), 6);
         const Time runtime = step_time(r.lenient(CMD_STEP_RUNTIME, current - 1), 6);
         // The first duration not read leaves open whether the step is unlimited, and an unlimited
         // second one gives no time to subtract from: neither is a time.
         if (!kind || !target || !runtime || *target == UNLIMITED) return shown(Time());
         return shown(Time(add(sum, *target - *runtime)));
       });
  read([&] { return shown(device.getProgrammeRuntimeTarget()); },
       [](Reading& r) {
         const unsigned steps = u16(r.next(CMD_NUMBER_OF_STEPS).reply, 4);
         if (r.failed) return std::string();
         if (steps > MOST_STEPS) return shown(Time());
         std::int64_t sum = 0;
         for (unsigned step = 1; step <= steps; ++step) {
           const Time target = step_time(r.lenient(CMD_STEP_DURATION, step - 1), 6);
           if (target == UNLIMITED) return shown(UNLIMITED);
           if (!target) return shown(Time());
           sum += *target;
         }
         return shown(Time(sum));
       });
  read([&] { return shown(device.getCurrentStepRuntime()); },
       [](Reading& r) { return shown(current_step_runtime(r)); });
  read(
      [&] {
        const auto error = device.getCurrentSystemError();
        return error ? std::to_string(error->first) + "," + std::to_string(error->second) : std::string("none");
      },
      [](Reading& r) {
        if (!firmware_3_5(r) || r.failed) return std::string("none");
        const auto& reply = r.next(CMD_SYSTEM_ERROR).reply;
        if (r.failed || u16(reply, 2) != 0 || (u32(reply, 4) == 0 && u32(reply, 8) == 0)) return std::string("none");
        return std::to_string(u32(reply, 8)) + "," + std::to_string(u32(reply, 4));
      });
  read(
      [&] {
        std::string flags;
        for (const bool flag : device.getCurrentProgramStepParameterVisibility().flags) flags += flag ? '1' : '0';
        return flags;
      },
      [](Reading& r) {
        const unsigned step = u16(r.next(CMD_STEP_NUMBER).reply, 4);
        if (r.failed) return std::string();
        if (!firmware_3_5(r) || r.failed) return std::string("11111");
        const auto& reply = r.next(CMD_CURRENT_STEP_VISIBILITY, 0, step).reply;
        std::string flags;
        for (int at = 8; at <= 12; ++at) flags += reply[static_cast<std::size_t>(at)] != 0 ? '1' : '0';
        return flags;
      });
  return 0;
}

}  // namespace mixer_command_fields_fuzz

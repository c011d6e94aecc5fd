#pragma once

// A mixer played by per-command handlers behind the front's exchange seam.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kx/device/mixer/mixer_command.hpp"

namespace kx::device::mixer::test {

// Replies from per-command handlers (unscripted commands come back unchanged with status 0);
// every request is recorded. An exchange that fails (status, or a request that fails) leaves the
// message as it was, as the USB service does.
class ScriptedMixer : public IMixerCommandExchange {
public:
  using Handler = std::function<void(CMessageMixerCommand&)>;
  using Failing = std::function<bool(const CMessageMixerCommand&)>;
  std::uint32_t CommandExchange(CMessageMixerCommand& message) override {
    requests.push_back(message);
    if (status != 0 || (fails && fails(message))) {
      return status != 0 ? status : 6;
    }
    const auto handler = handlers.find(message.getCommand());
    if (handler != handlers.end()) {
      handler->second(message);
    }
    return 0;
  }
  std::vector<std::uint16_t> commands() const {
    std::vector<std::uint16_t> codes;
    for (const auto& request : requests) {
      codes.push_back(request.getCommand());
    }
    return codes;
  }
  std::map<std::uint16_t, Handler> handlers;
  Failing fails;
  std::vector<CMessageMixerCommand> requests;
  std::uint32_t status = 0;
};

// Fails every exchange of the command; of a step-time command, only that of the wire step; with
// times, only its first that many.
inline ScriptedMixer::Failing failing(std::uint16_t command, int step = -1, int times = -1) {
  return [=, failed = 0](const CMessageMixerCommand& m) mutable {
    if (m.getCommand() != command || (step >= 0 && m.getU16(4) != step) || (times >= 0 && failed >= times)) {
      return false;
    }
    ++failed;
    return true;
  };
}

inline ScriptedMixer::Handler u16(int offset, std::uint16_t value) {
  return [=](CMessageMixerCommand& m) { m.setU16(offset, value); };
}
inline ScriptedMixer::Handler u32(int offset, std::uint32_t value) {
  return [=](CMessageMixerCommand& m) { m.setU32(offset, value); };
}
inline ScriptedMixer::Handler f32(int offset, float value) {
  return [=](CMessageMixerCommand& m) { m.setF32(offset, value); };
}
// The serial number's 16 characters.
inline ScriptedMixer::Handler serial(const std::string& characters) {
  return [=](CMessageMixerCommand& m) {
    for (std::size_t i = 0; i < 16; ++i) {
      m.setU8(4 + static_cast<int>(i), i < characters.size() ? static_cast<unsigned char>(characters[i]) : 0);
    }
  };
}
// Durations of steps by their wire number.
inline ScriptedMixer::Handler steps(std::vector<std::uint32_t> durations) {
  return [=](CMessageMixerCommand& m) { m.setU32(6, durations.at(m.getU16(4))); };
}

}  // namespace kx::device::mixer::test

// The mixer front's reads of reply fields and texts, each reply taken from the fuzz bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz_check.hpp"
#include "kx/device/mixer/mixer_command.hpp"
#include "kx/device/mixer/mixer_device.hpp"

namespace mixer_command_fields_fuzz {

namespace {

using namespace kx::device::mixer;

// Every reply: the next 20 fuzz bytes (zeros when they run out); its first byte also picks the
// status (0 mostly).
class FuzzMixer : public IMixerCommandExchange {
public:
  FuzzMixer(const uint8_t* data, size_t size) : data(data), size(size) {}
  std::uint32_t CommandExchange(CMessageMixerCommand& message) override {
    if (++exchanges > 2000) {
      throw std::runtime_error("too many exchanges");
    }
    unsigned char reply[CMessageMixerCommand::SIZE] = {};
    const size_t take = size - position < sizeof reply ? size - position : sizeof reply;
    std::memcpy(reply, data + position, take);
    position += take;
    kx::oxa::CArchive::DeserializeFromBuffer(message, reply, CMessageMixerCommand::SIZE);
    return reply[0] == 0xFF ? 6 : 0;
  }

private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  int exchanges = 0;
};

}  // namespace

KX_FUZZ_TARGET(mixer_command_fields) {
  using kx::fuzz::check;
  CMixerDevice device(std::make_unique<FuzzMixer>(data, size));
  const auto attempt = [](const auto& operation) {
    try {
      operation();
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
  };
  attempt([&] { check(device.getSerial().size() <= 16, "serial of at most 16 characters"); });
  attempt([&] { device.getTypename(); });
  attempt([&] { check(device.getBlockName().size() <= 32, "block name of at most 32 characters"); });
  attempt([&] { check(device.getCurrentMixingProgramName().size() <= 42, "programme name of at most 21 characters"); });
  attempt([&] { device.getSwRevision(); });
  attempt([&] { device.getStatus(); });
  attempt([&] { check(device.getProgrammeRuntime().count() >= -0x7FFFFFFFFFFFFFFF, "programme runtime"); });
  attempt([&] { device.getProgrammeRuntimeTarget(); });
  attempt([&] { device.getCurrentStepRuntime(); });
  attempt([&] { device.getChronologicErrors(); });
  attempt([&] { device.getCurrentSystemError(); });
  attempt([&] { device.getCurrentProgramStepParameterVisibility(); });
  return 0;
}

}  // namespace mixer_command_fields_fuzz

#include "kx/device/mixer/mixer_command.hpp"

#include <cstring>

namespace kx::device::mixer {

namespace {
constexpr unsigned int MIXER_STREAM_ID = 3;
constexpr int REQUEST_SIZE = CMessageMixerCommand::SIZE + 1;
}  // namespace

std::uint32_t CMessageMixerCommand::Create(MIXER_COMMAND command) {
  std::memset(m_Bytes.data() + 2, 0, 12);
  setU16(0, command);
  return 0;
}

std::uint32_t CMessageMixerCommand::Serialize(oxa::CArchive& archive) {
  return archive.ProcessData(m_Bytes.data(), SIZE);
}

std::uint16_t CMessageMixerCommand::getU16(int offset) const {
  std::uint16_t value = 0;
  std::memcpy(&value, m_Bytes.data() + offset, sizeof value);
  return value;
}

std::uint32_t CMessageMixerCommand::getU32(int offset) const {
  std::uint32_t value = 0;
  std::memcpy(&value, m_Bytes.data() + offset, sizeof value);
  return value;
}

float CMessageMixerCommand::getF32(int offset) const {
  float value = 0;
  std::memcpy(&value, m_Bytes.data() + offset, sizeof value);
  return value;
}

void CMessageMixerCommand::setU16(int offset, std::uint16_t value) {
  std::memcpy(m_Bytes.data() + offset, &value, sizeof value);
}

void CMessageMixerCommand::setU32(int offset, std::uint32_t value) {
  std::memcpy(m_Bytes.data() + offset, &value, sizeof value);
}

void CMessageMixerCommand::setF32(int offset, float value) {
  std::memcpy(m_Bytes.data() + offset, &value, sizeof value);
}

CMixerUSBCommunicationService::CMixerUSBCommunicationService(unsigned char bus, unsigned char address)
    : CMixerUSBCommunicationService(makeLibusbHidPort(), bus, address) {}

CMixerUSBCommunicationService::CMixerUSBCommunicationService(std::shared_ptr<IUsbHidPort> port, unsigned char bus,
                                                             unsigned char address)
    : m_Stream(std::move(port), bus, address) {
  m_Ready = m_Link.Setup(&m_Stream, MIXER_STREAM_ID);
}

std::uint32_t CMixerUSBCommunicationService::CommandExchange(CMessageMixerCommand& message) {
  std::array<unsigned char, REQUEST_SIZE> request{};
  std::memcpy(request.data() + 1, message.m_Bytes.data(), CMessageMixerCommand::SIZE);
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_Ready) {
    return oxa::stream_code::NO_MEMORY;
  }
  m_Link.Flush();
  m_Link.Sync();
  m_Link.Put(request.data(), REQUEST_SIZE);
  // A request that did not get through can have no reply.
  const std::uint32_t sent = m_Link.Flush();
  if (sent != oxa::stream_code::SUCCESS) {
    return sent;
  }
  unsigned char leading = 0;
  m_Link.Get(&leading, 1);
  return m_Link.Get(message);
}

}  // namespace kx::device::mixer

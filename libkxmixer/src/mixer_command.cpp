#include "kx/device/mixer/mixer_command.hpp"

#include <algorithm>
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
                                                             unsigned char address, std::chrono::milliseconds timeout)
    : m_Stream(std::move(port), bus, address),
      m_Timeout(static_cast<unsigned int>(
          std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, oxa::CTimeoutMonitor::INFINITE_TIMEOUT - 1))) {
  m_Ready = m_Link.Setup(&m_Stream, MIXER_STREAM_ID);
}

std::uint32_t CMixerUSBCommunicationService::CommandExchange(CMessageMixerCommand& message) {
  std::array<unsigned char, REQUEST_SIZE> request{};
  std::memcpy(request.data() + 1, message.m_Bytes.data(), CMessageMixerCommand::SIZE);
  std::lock_guard<std::mutex> lock(m_Lock);
  if (!m_Ready) {
    return oxa::stream_code::NO_MEMORY;
  }
  oxa::CTimeoutMonitor deadline;
  deadline.Create();
  deadline.Start(m_Timeout);
  try {
    const std::uint32_t status = exchange(request.data(), message, deadline);
    m_OutOfStep = status != oxa::stream_code::SUCCESS;
    return status;
  } catch (...) {
    m_OutOfStep = true;
    throw;
  }
}

std::uint32_t CMixerUSBCommunicationService::exchange(unsigned char* request, CMessageMixerCommand& message,
                                                      oxa::CTimeoutMonitor& deadline) {
  if (m_OutOfStep) {
    // A reply may still be on its way to an exchange that gave up: what is buffered is dropped on
    // both layers, and the link synchronises again before the request, so that the sequence
    // numbers start afresh.
    m_Link.Sync();
    m_Stream.Sync();
    const std::uint32_t code = m_Link.Resynchronise(&deadline);
    if (code != oxa::stream_code::SUCCESS) {
      return code;
    }
  }
  m_Link.SetOutputTimeout(deadline.GetTimeLeft());
  m_Link.Flush();
  m_Link.Sync();
  m_Link.Put(request, REQUEST_SIZE);
  // A request that did not get through can have no reply.
  m_Link.SetOutputTimeout(deadline.GetTimeLeft());
  const std::uint32_t sent = m_Link.Flush();
  if (sent != oxa::stream_code::SUCCESS) {
    return sent;
  }
  // The mixer answers a request only once it has taken it: a packet that arrived while the link
  // waited for the acknowledgement answers an earlier request (a reply that came too late for its
  // own exchange) and is dropped. A reply whose acknowledgement got lost goes with it; the exchange
  // then fails instead of taking a reply it cannot tell apart from a stale one.
  m_Link.Sync();
  const std::uint16_t command = message.getCommand();
  for (;;) {
    // The leading byte's value is not examined, but it must have come.
    unsigned char leading = 0;
    m_Link.SetInputTimeout(deadline.GetTimeLeft());
    std::uint32_t code = m_Link.Get(&leading, 1);
    if (code == oxa::stream_code::DISCARDED && deadline.GetTimeLeft() > 0) {
      // The peer synchronised the link meanwhile; the reply may still come.
      continue;
    }
    if (code != oxa::stream_code::SUCCESS) {
      return code;
    }
    CMessageMixerCommand reply;
    m_Link.SetInputTimeout(deadline.GetTimeLeft());
    code = m_Link.Get(reply);
    if (code != oxa::stream_code::SUCCESS) {
      return code;
    }
    // A reply to another command is one that came too late for its own exchange.
    if (reply.getCommand() == command) {
      message.m_Bytes = reply.m_Bytes;
      return oxa::stream_code::SUCCESS;
    }
  }
}

}  // namespace kx::device::mixer

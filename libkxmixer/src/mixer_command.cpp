#include "kx/device/mixer/mixer_command.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

namespace kx::device::mixer {

namespace {
constexpr unsigned int MIXER_STREAM_ID = 3;
constexpr int REQUEST_SIZE = CMessageMixerCommand::SIZE + 1;
// Late replies of one exchange looked at for the doubt; more than the doubt counts.
constexpr std::size_t LATE_KEPT = 16;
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
          std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, oxa::CTimeoutMonitor::INFINITE_TIMEOUT - 1))),
      m_Opened(std::chrono::milliseconds(m_Timeout) * DOUBT_TIMEOUTS, WINDOW) {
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
  const std::uint16_t command = message.getCommand();
  const unsigned int discarded = m_Link.GetDiscarded();
  m_LateRead.clear();
  m_StrayDropped = 0;
  std::uint32_t status = oxa::stream_code::SUCCESS;
  try {
    status = exchange(request.data(), message, deadline, discarded);
  } catch (...) {
    m_OutOfStep = true;
    settle(command, false, 0);
    throw;
  }
  m_OutOfStep = status != oxa::stream_code::SUCCESS;
  settle(command, !m_OutOfStep, m_Link.GetDiscarded() - discarded - m_StrayDropped);
  return status;
}

bool CMixerUSBCommunicationService::inDoubt(std::uint16_t command) const {
  const auto failed = m_Failed.find(command);
  return m_Opened.in_doubt() || (failed != m_Failed.end() && failed->second.in_doubt());
}

void CMixerUSBCommunicationService::settle(std::uint16_t command, bool took, unsigned int unread) {
  // A packet dropped unread may be the late reply of an earlier opener; one read is that of an
  // earlier opener or of a failed exchange of its command.
  for (; unread > 0; --unread) {
    m_Opened.drained();
  }
  for (const std::uint16_t late : m_LateRead) {
    m_Opened.drained();
    const auto failed = m_Failed.find(late);
    if (failed != m_Failed.end()) {
      failed->second.drained();
    }
  }
  const auto failed = m_Failed.find(command);
  if (!took) {
    if (failed == m_Failed.end()) {
      m_Failed.emplace(command, serial::LineSync(m_Opened.bound(), WINDOW));
    } else {
      failed->second.failed();
    }
    return;
  }
  m_Opened.took_reply();
  if (failed != m_Failed.end()) {
    failed->second.took_reply();
  }
  for (auto entry = m_Failed.begin(); entry != m_Failed.end();) {
    entry = entry->second.in_step() ? m_Failed.erase(entry) : std::next(entry);
  }
}

std::uint32_t CMixerUSBCommunicationService::nextReply(CMessageMixerCommand& reply, unsigned int wait,
                                                       oxa::CTimeoutMonitor& deadline) {
  for (;;) {
    // The leading byte's value is not examined, but it must have come.
    unsigned char leading = 0;
    m_Link.SetInputTimeout(wait);
    std::uint32_t code = m_Link.Get(&leading, 1);
    if (code == oxa::stream_code::DISCARDED && deadline.GetTimeLeft() > 0) {
      // The peer synchronised the link meanwhile; the reply may still come.
      continue;
    }
    if (code != oxa::stream_code::SUCCESS) {
      return code;
    }
    m_Link.SetInputTimeout(deadline.GetTimeLeft());
    return m_Link.Get(reply);
  }
}

std::uint32_t CMixerUSBCommunicationService::exchange(unsigned char* request, CMessageMixerCommand& message,
                                                      oxa::CTimeoutMonitor& deadline, unsigned int discarded) {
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
  // The mixer answers a request only once it has taken it: a packet that arrived before the
  // acknowledgement of its first transmission answers an earlier request (a reply that came too
  // late for its own exchange) and is dropped. Once the request had to be sent again, its reply
  // may be among the packets that came after its first transmission: they are kept, and a reply
  // of the request's command counts only with no other one behind it, as on a line in doubt.
  const bool resent = m_Link.GetSends() > 1;
  if (!resent) {
    m_Link.Sync();
  }
  // Packets dropped unread before the reply could come answer no request of this exchange: a link
  // in step that meets them is in doubt from now, so that this exchange waits the window.
  for (; m_Link.GetDiscarded() - discarded > m_StrayDropped; ++m_StrayDropped) {
    m_Opened.stray_drained();
  }
  const std::uint16_t command = message.getCommand();
  const bool doubt = resent || inDoubt(command);
  std::optional<CMessageMixerCommand> candidate;
  for (;;) {
    const unsigned int left = deadline.GetTimeLeft();
    const auto window = static_cast<unsigned int>(WINDOW.count());
    CMessageMixerCommand reply;
    const std::uint32_t code = nextReply(reply, candidate ? std::min(window, left) : left, deadline);
    const bool quiet = code == oxa::stream_code::READ_FAILED || code == oxa::stream_code::TIMEOUT;
    if (candidate && quiet && left >= window) {
      // Quiet for the window behind it: the reply is the request's own.
      message.m_Bytes = candidate->m_Bytes;
      return oxa::stream_code::SUCCESS;
    }
    if (code != oxa::stream_code::SUCCESS) {
      // Time up before the reply was known for the request's own.
      return candidate && quiet ? oxa::stream_code::TIMEOUT : code;
    }
    // A reply to another command is one that came too late for its own exchange.
    if (reply.getCommand() != command) {
      if (m_LateRead.size() < LATE_KEPT) {
        m_LateRead.push_back(reply.getCommand());
      }
      continue;
    }
    if (!doubt) {
      message.m_Bytes = reply.m_Bytes;
      return oxa::stream_code::SUCCESS;
    }
    // A reply of the command behind another: the one before answered an earlier request.
    if (candidate && m_LateRead.size() < LATE_KEPT) {
      m_LateRead.push_back(command);
    }
    candidate = reply;
  }
}

}  // namespace kx::device::mixer

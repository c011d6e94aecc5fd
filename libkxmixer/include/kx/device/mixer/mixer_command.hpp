#pragma once

// The mixer's 20-byte command message and the exchange of one message over the USB link.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kx/device/mixer/hid_device_stream.hpp"
#include "kx/device/serial/line_sync.hpp"
#include "kx/oxa/multistream.hpp"

namespace kx::device::mixer {

enum MIXER_COMMAND : std::uint16_t {
  CMD_FIRMWARE_VERSION = 1,
  CMD_PROGRAMME_NUMBER = 13,
  CMD_SELECT_PROGRAMME = 14,
  CMD_STEP_TIME_LEFT = 15,
  CMD_STEP_NUMBER = 16,
  CMD_STEP_RUNTIME = 17,
  CMD_SET_STEP_DURATION = 18,
  CMD_STEP_TARGET_TEMPERATURE = 19,
  CMD_SET_STEP_TARGET_TEMPERATURE = 20,
  CMD_STEP_RPM = 21,
  CMD_SET_STEP_RPM = 22,
  CMD_RUN_STATE = 24,
  CMD_START = 25,
  CMD_PAUSE = 26,
  CMD_CONTINUE = 27,
  CMD_STOP = 28,
  CMD_MAINTENANCE_INTERVAL = 35,
  CMD_DEVICE_STATE = 37,
  CMD_SERIAL_NUMBER = 43,
  CMD_ERROR_LOG_COUNT = 46,
  CMD_ERROR_LOG_ENTRY = 47,
  CMD_COMPONENT_ERROR = 48,
  CMD_OPERATION_TIME = 51,
  CMD_TEMPERATURE_MAXIMUM = 57,
  CMD_TEMPERATURE_MINIMUM = 58,
  CMD_RPM_MAXIMUM = 59,
  CMD_BLOCK_TARGET_TEMPERATURE = 122,
  CMD_LID_TARGET_TEMPERATURE = 124,
  CMD_TEMPERATURE_CONTROL = 128,
  CMD_LID_TEMPERATURE_CONTROL = 130,
  CMD_BLOCK_ATTACHED = 151,
  CMD_LID_ATTACHED = 152,
  CMD_BLOCK_TEMPERATURE_MAXIMUM = 159,
  CMD_BLOCK_TEMPERATURE_MINIMUM = 161,
  CMD_BLOCK_NAME = 168,
  CMD_BLOCK_ALARM_ENABLED = 173,
  CMD_BLOCK_ALARM_TEMPERATURE = 175,
  CMD_BLOCK_ALARM_STATE = 176,
  CMD_BLOCK_LID_SUPPORT = 189,
  CMD_LID_TEMPERATURE = 216,
  CMD_LID_ALARM_ENABLED = 219,
  CMD_LID_ALARM_TEMPERATURE = 221,
  CMD_LID_ALARM_STATE = 222,
  CMD_SPEED_REPORTED = 267,
  CMD_FOIL_TEMPERATURE = 287,
  CMD_AFTER_SELECTION = 293,
  CMD_AFTER_SELECTION_DONE = 294,
  CMD_BLOCK_TEMPERATURE = 310,
  CMD_CURRENT_STEP_DURATION = 311,
  CMD_CURRENT_STEP_RUNTIME = 312,
  CMD_STEP_DURATION = 313,
  CMD_NUMBER_OF_STEPS = 314,
  CMD_PROGRAMME_NAME = 315,
  CMD_SAFE_COMMUNICATION = 316,
  CMD_MAINTENANCE_NEXT = 317,
  CMD_LID_NAME = 320,
  CMD_LID_TYPE = 322,
  CMD_PROGRAMME_TYPE = 354,
  CMD_CURRENT_PROGRAMME_TYPE = 356,
  CMD_STEP_VISIBILITY = 358,
  CMD_CURRENT_STEP_VISIBILITY = 359,
  CMD_SYSTEM_ERROR = 367,
};

// Bytes 0-1 command, 2-3 status word, 4-19 parameters and results; little-endian.
class CMessageMixerCommand : public oxa::ISerializable {
public:
  static constexpr int SIZE = 20;

  ~CMessageMixerCommand() override {}
  // Code into bytes 0-1, bytes 2 to 13 zeroed, 14 to 19 kept; 0.
  std::uint32_t Create(MIXER_COMMAND command);
  // The 20 bytes as one raw block; the archive's code.
  std::uint32_t Serialize(oxa::CArchive& archive) override;

  std::uint16_t getU16(int offset) const;
  std::uint32_t getU32(int offset) const;
  float getF32(int offset) const;
  unsigned char getU8(int offset) const { return m_Bytes[static_cast<std::size_t>(offset)]; }
  void setU16(int offset, std::uint16_t value);
  void setU32(int offset, std::uint32_t value);
  void setF32(int offset, float value);
  void setU8(int offset, unsigned char value) { m_Bytes[static_cast<std::size_t>(offset)] = value; }
  std::uint16_t getCommand() const { return getU16(0); }
  std::uint16_t getStatusWord() const { return getU16(2); }

  std::array<unsigned char, SIZE> m_Bytes{};
};

// One request/reply exchange of a command message.
class IMixerCommandExchange {
public:
  virtual ~IMixerCommandExchange() = default;
  // Sends message and replaces its bytes with the reply. Stream code, 0 for success.
  virtual std::uint32_t CommandExchange(CMessageMixerCommand& message) = 0;
};

// Owns the HID stream of one mixer and the link over it; one exchange at a time.
class CMixerUSBCommunicationService : public IMixerCommandExchange {
public:
  // The whole of one exchange, request and reply.
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{3000};

  // Opens the mixer; DeviceConnectionClosed when it cannot be opened or claimed.
  CMixerUSBCommunicationService(unsigned char bus, unsigned char address);
  CMixerUSBCommunicationService(std::shared_ptr<IUsbHidPort> port, unsigned char bus, unsigned char address,
                                std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
  ~CMixerUSBCommunicationService() override = default;

  // A reply is paired with its request by the command code alone, so a late reply can be taken
  // only for a reply of its own command. The replies of every command are in doubt from the
  // line's opening, those of a command after one of its exchanges failed, for DOUBT_TIMEOUTS
  // time-outs or until the late replies were seen: a reply in doubt counts only when no other
  // reply of its command follows it within the window. Packets an exchange drops unread before its
  // reply can come put a line in step in doubt for that exchange.
  static constexpr int DOUBT_TIMEOUTS = 10;
  static constexpr std::chrono::milliseconds WINDOW{10};

  // Sends message and replaces its bytes with the reply, all within the time-out. Stream code
  // (0 success, 6 no reply, 3 time up, the send's code when the request did not get through, 10
  // link not set up); the message is unchanged unless 0. A packet that arrives before the
  // acknowledgement of the request's first transmission answers an earlier request and is
  // dropped; once the request had to be sent again, what came after its first transmission may be
  // its reply, which is then taken as on a line in doubt. A reply whose command code is not the
  // request's is dropped; after a failed exchange the link is synchronised again first.
  // std::system_error when the lock fails, DeviceConnectionClosed when the device is gone.
  std::uint32_t CommandExchange(CMessageMixerCommand& message) override;

private:
  // discarded: the link's count of packets dropped unread when the exchange began.
  std::uint32_t exchange(unsigned char* request, CMessageMixerCommand& message, oxa::CTimeoutMonitor& deadline,
                         unsigned int discarded);
  // The next reply block within wait milliseconds.
  std::uint32_t nextReply(CMessageMixerCommand& reply, unsigned int wait, oxa::CTimeoutMonitor& deadline);
  bool inDoubt(std::uint16_t command) const;
  // The doubt after an exchange of the command that ended so, with unread packets dropped unread
  // and the late replies read.
  void settle(std::uint16_t command, bool took, unsigned int unread);

  CHidDeviceStream m_Stream;
  oxa::CSingleMultiStream<1024> m_Link;
  std::mutex m_Lock;
  unsigned int m_Timeout;
  bool m_Ready = false;
  bool m_OutOfStep = false;
  // In doubt since the opening, and per command since its exchanges failed.
  serial::LineSync m_Opened;
  std::map<std::uint16_t, serial::LineSync> m_Failed;
  // The commands of the replies the exchange under way read and dropped as late.
  std::vector<std::uint16_t> m_LateRead;
  // Packets the exchange under way dropped unread before its reply could come, seen as stray.
  unsigned int m_StrayDropped = 0;
};

}  // namespace kx::device::mixer

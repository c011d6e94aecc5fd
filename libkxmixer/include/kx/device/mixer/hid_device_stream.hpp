#pragma once

// The mixer's HID interface as a byte stream: written chunks leave as output reports at Flush,
// the payloads of input reports are collected in a FIFO that reads are served from.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "kx/device/mixer/device_connection_closed.hpp"
#include "kx/device/mixer/usb_port.hpp"
#include "kx/oxa/comm_stream.hpp"

namespace kx::device::mixer {

// Longest chunk an output report carries.
constexpr int MAX_CHUNK_LENGTH = 60;
constexpr int INPUT_REPORT_SIZE = 64;

// Builds the output report of a chunk into report (at least 63 bytes); its size (8, 16, 32 or
// 63), or 0 for a chunk longer than 60 bytes or of negative length.
int buildOutputReport(const unsigned char* chunk, int length, unsigned char* report);
// Appends the payload of a transfer of size bytes to fifo: offsets 2 up to the smaller of the
// length byte + 1 and size - 1. Nothing for fewer than 3 bytes. The number of bytes appended.
int appendInputReport(const unsigned char* report, int size, std::deque<unsigned char>& fifo);

class CHidDeviceStream : public oxa::ICommunicationStream {
public:
  static constexpr std::array<unsigned char, 4> m_reportPayloadSize{8, 16, 32, 63};

  // Opens and claims the mixer at bus and address through libusb; DeviceConnectionClosed when
  // that fails.
  CHidDeviceStream(unsigned char bus, unsigned char address);
  // The same through the given USB access (tests and the fake-bus build).
  CHidDeviceStream(std::shared_ptr<IUsbHidPort> port, unsigned char bus, unsigned char address);
  ~CHidDeviceStream() override;
  CHidDeviceStream(const CHidDeviceStream&) = delete;
  CHidDeviceStream& operator=(const CHidDeviceStream&) = delete;

  // Empties the FIFO and drops queued chunks; 0.
  std::uint32_t Sync() override;
  // Bytes in the FIFO.
  int GetCount() override { return static_cast<int>(m_Input.size()); }
  // Reads reports until length bytes are held, all within the input time-out: 0, or 6 when they
  // do not come in that time (nothing delivered). DeviceConnectionClosed when the device is gone.
  std::uint32_t GetData(unsigned char* data, int length) override;
  // 0, 6 no data, 11 not deserialisable.
  std::uint32_t GetObject(oxa::ISerializable& object) override;
  // 0.
  unsigned int GetStreamID() override { return 0; }
  // Stored within 1 to 1000 ms.
  void SetInputTimeout(unsigned int milliseconds) override;
  unsigned int GetInputTimeout() override { return m_InputTimeout; }
  void SetOutputTimeout(unsigned int milliseconds) override { m_OutputTimeout = milliseconds; }
  unsigned int GetOutputTimeout() override { return m_OutputTimeout; }
  // Sends every queued chunk, oldest first, all within the output time-out: 0, 4 no device, 5 a
  // transfer failed, timed out or was short, or a chunk was longer than 60 bytes (dropped).
  // DeviceConnectionClosed when the device is gone.
  std::uint32_t Flush() override;
  // Queues one chunk: 0, 1 negative length, 10 no memory.
  std::uint32_t PutData(unsigned char* data, int length) override;
  // The object as one chunk: 0, 10 not serialisable to its size, 5 not queued.
  std::uint32_t PutObject(oxa::ISerializable& object) override;

  // One input report into the FIFO: true when bytes came. DeviceConnectionClosed when gone.
  bool readDataFromUSBStream();
  // Claims interface 0, retrying a busy device for about 2 s: true, else DeviceConnectionClosed.
  bool claimUsbPort();
  // False without a device, else whether the release succeeded.
  bool releaseUsbPort();

private:
  void open();
  static constexpr int NO_REPORT = -1;
  static constexpr int EMPTY_TRANSFER = -2;
  // One input report within timeout ms: the payload bytes it appended, EMPTY_TRANSFER for a
  // transfer that succeeded without bytes, NO_REPORT when none came.
  int readReport(unsigned int timeout);

  unsigned char m_Bus;
  unsigned char m_Address;
  unsigned int m_InputTimeout = 1000;
  unsigned int m_OutputTimeout = 1000;
  std::shared_ptr<IUsbHidPort> m_Port;
  std::unique_ptr<IUsbHidDevice> m_Device;
  std::deque<unsigned char> m_Input;
  std::deque<std::vector<unsigned char>> m_Output;
  std::array<unsigned char, INPUT_REPORT_SIZE> m_InputReport{};
  std::array<unsigned char, 64> m_ObjectBuffer{};
};

}  // namespace kx::device::mixer

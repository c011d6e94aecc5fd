/*
 * Carries a byte stream over the mixer's USB HID interrupt endpoints. open() finds the device by
 * bus and address and accepts it only if its vendor and product ids match the mixer's. It then
 * detaches any kernel driver from interface 0 and claims that interface; the destructor releases
 * it and reattaches the driver. PutData and PutObject only queue whole chunks; Flush sends them,
 * one output report per chunk, each built by buildOutputReport. GetData reads input reports, whose
 * payload appendInputReport adds to m_Input, until enough bytes are buffered, and Sync empties
 * both queues.
 */
#include "kx/device/mixer/hid_device_stream.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <thread>

namespace kx::device::mixer {

namespace {
// Counting the first attempt, a busy interface is tried 11 times, with 10 × 200 ms = 2 s of
// waiting in all before giving up.
constexpr int CLAIM_RETRIES = 10;
constexpr auto CLAIM_PAUSE = std::chrono::milliseconds(200);
}  // namespace

// Picks the first report kind whose payload size exceeds the chunk length plus the two header
// bytes. It zero-fills that many bytes of report, then writes the kind's id (2 for the first kind,
// 4 for the second, and so on), the chunk length and the chunk. Returns the report size. It
// returns 0 for a negative or overlong chunk or when no kind is large enough, and then report is
// left untouched.
int buildOutputReport(const unsigned char* chunk, int length, unsigned char* report) {
  if (length < 0 || length > MAX_CHUNK_LENGTH) {
    return 0;
  }
  for (std::size_t kind = 0; kind < CHidDeviceStream::m_reportPayloadSize.size(); ++kind) {
    const int size = CHidDeviceStream::m_reportPayloadSize[kind];
    // Strictly less, so a kind is used only when at least one byte is left over after the header
    // and the chunk.
    if (length + 2 < size) {
      std::memset(report, 0, static_cast<std::size_t>(size));
      report[0] = static_cast<unsigned char>(2 * (kind + 1));
      report[1] = static_cast<unsigned char>(length);
      if (length > 0) {
        std::memcpy(report + 2, chunk, static_cast<std::size_t>(length));
      }
      return size;
    }
  }
  return 0;
}

// Adds one input report's payload to fifo and returns how many bytes it added. Byte 1 gives the
// payload length, capped by what was actually received. With report[1] = 5 and size 64, bytes 2 to
// 6 are added and 5 is returned. With report[1] = 200 and size 64, bytes 2 to 63 give 62. With
// report[1] = 0 nothing is added. Reports shorter than 3 bytes add nothing.
int appendInputReport(const unsigned char* report, int size, std::deque<unsigned char>& fifo) {
  if (size < 3) {
    return 0;
  }
  const int last = report[1] + 1 < size - 1 ? report[1] + 1 : size - 1;
  for (int i = 2; i <= last; ++i) {
    fifo.push_back(report[i]);
  }
  return last >= 2 ? last - 1 : 0;
}

CHidDeviceStream::CHidDeviceStream(unsigned char bus, unsigned char address)
    : CHidDeviceStream(makeLibusbHidPort(), bus, address) {}

CHidDeviceStream::CHidDeviceStream(std::shared_ptr<IUsbHidPort> port, unsigned char bus, unsigned char address)
    : m_Bus(bus), m_Address(address), m_Port(std::move(port)) {
  // open() throws DeviceConnectionClosed when the device cannot be found, opened or claimed, so a
  // constructed stream always holds an open, claimed device.
  open();
}

void CHidDeviceStream::open() {
  // Only devices with a readable descriptor are matched. The first one at the requested bus and
  // address ends the search, whether or not it is a mixer.
  for (const UsbDeviceInfo& device : m_Port->listDevices()) {
    if (!device.has_descriptor || device.bus != m_Bus || device.address != m_Address) {
      continue;
    }
    // Only a mixer is opened: another device at this place keeps its driver and stays unclaimed.
    if (device.vendor_id != MIXER_VENDOR_ID || device.product_id != MIXER_PRODUCT_ID) {
      break;
    }
    int error = 0;
    // If opening fails, the port's error text is reported, or the exception's default text when
    // the port's text is empty.
    m_Device = m_Port->open(m_Bus, m_Address, &error);
    if (m_Device == nullptr) {
      const std::string text = m_Port->errorText(error);
      throw DeviceConnectionClosed(text.empty() ? DeviceConnectionClosed::TEXT : text);
    }
    // Interface 0 is the one claimed below, so a kernel driver bound to it is detached first.
    if (m_Device->kernelDriverActive(0) != 0) {
      m_Device->detachKernelDriver(0);
    }
    break;
  }
  if (m_Device == nullptr) {
    throw DeviceConnectionClosed();
  }
  // When the claim throws, the handle is dropped before rethrowing: the constructor fails, so no
  // destructor will run to close it.
  try {
    claimUsbPort();
  } catch (...) {
    m_Device.reset();
    throw;
  }
}

// The interface is released before the kernel driver is reattached, so the driver gets back an
// interface no longer claimed here.
CHidDeviceStream::~CHidDeviceStream() {
  if (m_Device != nullptr) {
    releaseUsbPort();
    m_Device->attachKernelDriver(0);
  }
}

// Returns true or throws. A missing device or denied access fails at once; any other claim error
// is retried CLAIM_RETRIES times, CLAIM_PAUSE apart.
bool CHidDeviceStream::claimUsbPort() {
  if (m_Device == nullptr) {
    throw DeviceConnectionClosed();
  }
  int result = m_Device->claimInterface(0);
  if (result == 0) {
    return true;
  }
  if (result == usb_error::NO_DEVICE || result == usb_error::ACCESS) {
    throw DeviceConnectionClosed();
  }
  for (int retry = 0; retry < CLAIM_RETRIES; ++retry) {
    std::this_thread::sleep_for(CLAIM_PAUSE);
    if (m_Device->claimInterface(0) == 0) {
      return true;
    }
  }
  throw DeviceConnectionClosed();
}

// False when no device is held or when releasing the interface returns a non-zero code.
bool CHidDeviceStream::releaseUsbPort() {
  if (m_Device == nullptr) {
    return false;
  }
  return m_Device->releaseInterface(0) == 0;
}

bool CHidDeviceStream::readDataFromUSBStream() { return readReport(m_InputTimeout) >= 0; }

// Waits up to timeout for one input report. Received bytes count even when the transfer also
// reports an error such as a time-out, and at most INPUT_REPORT_SIZE of them are added. Only when
// nothing arrived does the result code decide: a vanished or inaccessible device throws, success
// with no bytes gives EMPTY_TRANSFER, and anything else gives NO_REPORT.
int CHidDeviceStream::readReport(unsigned int timeout) {
  if (m_Device == nullptr) {
    throw DeviceConnectionClosed();
  }
  int transferred = 0;
  const int result =
      m_Device->interruptTransfer(HID_ENDPOINT_IN, m_InputReport.data(), INPUT_REPORT_SIZE, &transferred, timeout);
  if (transferred > 0) {
    return appendInputReport(m_InputReport.data(), transferred > INPUT_REPORT_SIZE ? INPUT_REPORT_SIZE : transferred,
                             m_Input);
  }
  if (result == usb_error::NO_DEVICE || result == usb_error::ACCESS) {
    throw DeviceConnectionClosed();
  }
  return result == 0 ? EMPTY_TRANSFER : NO_REPORT;
}

// Takes exactly length bytes from m_Input, reading reports until enough are buffered. When a read
// fails, bytes already buffered stay queued for the next call. A non-positive length returns
// SUCCESS without touching the device.
std::uint32_t CHidDeviceStream::GetData(unsigned char* data, int length) {
  if (length <= 0) {
    return oxa::stream_code::SUCCESS;
  }
  // The input time-out bounds the whole read, whatever reports come meanwhile; a report without
  // payload brings nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_InputTimeout);
  while (m_Input.size() < static_cast<std::size_t>(length)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return oxa::stream_code::READ_FAILED;
    }
    // Each report gets only the time still left, and an EMPTY_TRANSFER result keeps the loop going
    // until the deadline.
    const int appended = readReport(static_cast<unsigned int>(left));
    if (appended == NO_REPORT) {
      return oxa::stream_code::READ_FAILED;
    }
  }
  for (int i = 0; i < length; ++i) {
    data[i] = m_Input.front();
    m_Input.pop_front();
  }
  return oxa::stream_code::SUCCESS;
}

// Reads exactly the object's serialized size and then deserializes it; a failed read returns
// before the object is touched.
std::uint32_t CHidDeviceStream::GetObject(oxa::ISerializable& object) {
  const int size = oxa::CArchive::GetSerializedSize(object);
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size > 0 ? size : 0));
  if (GetData(buffer.data(), size) != oxa::stream_code::SUCCESS) {
    return oxa::stream_code::READ_FAILED;
  }
  if (oxa::CArchive::DeserializeFromBuffer(object, buffer.data(), size) != oxa::archive_code::SUCCESS) {
    return oxa::stream_code::NOT_SERIALIZABLE;
  }
  return oxa::stream_code::SUCCESS;
}

// Clamped to 1 to 1000 ms: 0 becomes 1 and 5000 becomes 1000.
void CHidDeviceStream::SetInputTimeout(unsigned int milliseconds) {
  m_InputTimeout = milliseconds < 1 ? 1 : milliseconds > 1000 ? 1000 : milliseconds;
}

// Only queues a copy of the chunk; nothing reaches the device until Flush. A negative length
// returns FAILURE and an allocation failure NO_MEMORY, each printed to standard output.
std::uint32_t CHidDeviceStream::PutData(unsigned char* data, int length) {
  try {
    if (length < 0) {
      throw std::length_error("negative chunk length");
    }
    m_Output.emplace_back(data, data + length);
  } catch (const std::bad_alloc& error) {
    std::cout << error.what() << std::endl;
    return oxa::stream_code::NO_MEMORY;
  } catch (const std::exception& error) {
    std::cout << error.what() << std::endl;
    return oxa::stream_code::FAILURE;
  }
  return oxa::stream_code::SUCCESS;
}

// Serializes into m_ObjectBuffer, or into a temporary buffer when the object is larger. PutData
// copies the bytes, so the temporary can go when this returns. A failed or short serialization
// returns NO_MEMORY.
std::uint32_t CHidDeviceStream::PutObject(oxa::ISerializable& object) {
  const int size = oxa::CArchive::GetSerializedSize(object);
  std::vector<unsigned char> large;
  unsigned char* target = m_ObjectBuffer.data();
  if (size > static_cast<int>(m_ObjectBuffer.size())) {
    large.resize(static_cast<std::size_t>(size));
    target = large.data();
  }
  int written = 0;
  if (oxa::CArchive::SerializeToBuffer(object, target, size, &written) != oxa::archive_code::SUCCESS) {
    written = 0;
  }
  if (written != size) {
    return oxa::stream_code::NO_MEMORY;
  }
  return PutData(target, size) != oxa::stream_code::SUCCESS ? oxa::stream_code::SEND_FAILED
                                                            : oxa::stream_code::SUCCESS;
}

// Sends the queued chunks in order, one output report each. A chunk leaves the queue before it is
// sent, so a failed chunk is never sent again. Later chunks are still tried, and the result is
// SEND_FAILED if any chunk failed. With no device it returns NO_CONNECTION, and the chunks after
// the current one stay queued.
std::uint32_t CHidDeviceStream::Flush() {
  std::uint32_t result = oxa::stream_code::SUCCESS;
  std::array<unsigned char, 64> report{};
  // The output time-out bounds the whole flush, however many chunks wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_OutputTimeout);
  while (!m_Output.empty()) {
    const std::vector<unsigned char> chunk = std::move(m_Output.front());
    m_Output.pop_front();
    const int size = buildOutputReport(chunk.data(), static_cast<int>(chunk.size()), report.data());
    if (size == 0) {
      // A chunk too long for a report is dropped: the write failed.
      result = oxa::stream_code::SEND_FAILED;
      continue;
    }
    if (m_Device == nullptr) {
      return oxa::stream_code::NO_CONNECTION;
    }
    int sent = 0;
    // A chunk gets what is left, at least 1 ms: 0 would be no limit to the USB library.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // For example, with a 100 ms output time-out and a first chunk that used all of it, every
    // later chunk is sent with 1 ms.
    const unsigned int timeout = left < 1 ? 1 : static_cast<unsigned int>(left);
    const int code = m_Device->interruptTransfer(HID_ENDPOINT_OUT, report.data(), size, &sent, timeout);
    if (code == usb_error::NO_DEVICE) {
      // Gone: the same as a read that finds it gone.
      throw DeviceConnectionClosed();
    }
    if (code != 0 || sent != size) {
      result = oxa::stream_code::SEND_FAILED;
    }
  }
  return result;
}

// Drops unread input and unsent output without any USB traffic.
std::uint32_t CHidDeviceStream::Sync() {
  m_Input.clear();
  m_Output.clear();
  return oxa::stream_code::SUCCESS;
}

}  // namespace kx::device::mixer

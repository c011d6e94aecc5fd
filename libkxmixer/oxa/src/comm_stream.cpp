/*
 * Outgoing bytes are gathered in one output buffer, which SendBuffer sends once it is full and
 * more bytes follow, or on Flush. Incoming bytes are drawn from buffers that ReceiveBuffer
 * supplies, and each buffer is handed to FreeBuffer as soon as it is used up. The two archives
 * point back at this stream, so the fields of objects from GetObject and PutObject pass through
 * GetData and PutData. StartReadStream, StartWriteStream and Flush start the time-out monitors
 * that the send and receive calls are given. Create must run first, after CFramework::Create.
 */
#include "kx/oxa/comm_stream.hpp"

#include <cstring>

namespace kx::oxa {

void CCommunicationStreamToBuffer::Create(IBuffer* outputBuffer, unsigned int streamId) {
  m_OutputBuffer = outputBuffer;
  m_StreamID = streamId;
  m_OutArchive.Create(this);
  m_InArchive.Create(this);
  // Without other settings, reads and writes never time out.
  m_InputTimeout = CTimeoutMonitor::INFINITE_TIMEOUT;
  m_OutputTimeout = CTimeoutMonitor::INFINITE_TIMEOUT;
  m_InputMonitor.Create();
  m_OutputMonitor.Create();
  m_InputBuffer = nullptr;
  m_ReadCount = 0;
  m_OutputFill = 0;
  m_InputPosition = 0;
  m_Overflow = false;
}

void CCommunicationStreamToBuffer::StartReadStream() {
  m_InputMonitor.Start(m_InputTimeout);
  // m_ReadCount counts the bytes delivered since the last StartReadStream.
  m_ReadCount = 0;
}

void CCommunicationStreamToBuffer::StartWriteStream() { m_OutputMonitor.Start(m_OutputTimeout); }

std::uint32_t CCommunicationStreamToBuffer::PutData(unsigned char* data, int length) {
  if (length < 1) {
    return stream_code::SUCCESS;
  }
  if (m_OutputBuffer == nullptr) {
    return stream_code::NO_MEMORY;
  }
  const int size = m_OutputBuffer->GetSize();
  int copied = 0;
  // Example: size 16, fill 10 and length 9 copy 6 bytes, send the full 16 and reset the fill. The
  // next pass copies 3 and returns with fill 3. A buffer filled exactly is held until more data or
  // Flush.
  for (;;) {
    const int room = size - m_OutputFill;
    const int count = room < length - copied ? room : length - copied;
    std::memcpy(m_OutputBuffer->GetBuffer() + m_OutputFill, data + copied, static_cast<std::size_t>(count));
    m_OutputFill = static_cast<unsigned char>(m_OutputFill + count);
    copied += count;
    if (copied == length) {
      return stream_code::SUCCESS;
    }
    // On a failed send the fill is kept and the copied bytes stay in the buffer.
    const std::uint32_t code = SendBuffer(m_OutputBuffer, m_OutputFill, &m_OutputMonitor);
    if (code != stream_code::SUCCESS) {
      return code;
    }
    m_OutputFill = 0;
  }
}

std::uint32_t CCommunicationStreamToBuffer::Flush() {
  if (m_OutputFill == 0) {
    return stream_code::SUCCESS;
  }
  // Flush starts its own time-out for this send.
  m_OutputMonitor.Start(m_OutputTimeout);
  const std::uint32_t code = SendBuffer(m_OutputBuffer, m_OutputFill, &m_OutputMonitor);
  // The fill is cleared whatever the send returned, so bytes are dropped on failure.
  m_OutputFill = 0;
  return code;
}

std::uint32_t CCommunicationStreamToBuffer::GetData(unsigned char* data, int length) {
  // Once set, every read fails until Sync clears the flag.
  if (m_Overflow) {
    return stream_code::RECEIVE_OVERFLOW;
  }
  int delivered = 0;
  while (delivered < length) {
    while (m_InputBuffer == nullptr) {
      // Bytes already delivered stay in data when a receive fails.
      const std::uint32_t code = ReceiveBuffer(&m_InputBuffer, &m_InputMonitor);
      m_InputPosition = 0;
      if (code != stream_code::SUCCESS) {
        m_InputBuffer = nullptr;
        return code;
      }
    }
    const int available = m_InputBuffer->GetSize() - m_InputPosition;
    const int count = available < length - delivered ? available : length - delivered;
    std::memcpy(data + delivered, m_InputBuffer->GetBuffer() + m_InputPosition, static_cast<std::size_t>(count));
    m_InputPosition = static_cast<unsigned char>(m_InputPosition + count);
    m_ReadCount += static_cast<unsigned int>(count);
    delivered += count;
    // The buffer is freed as soon as it is used up, so the next read receives a new one.
    if (m_InputPosition >= m_InputBuffer->GetSize()) {
      FreeBuffer(m_InputBuffer);
      m_InputBuffer = nullptr;
      m_InputPosition = 0;
    }
  }
  return stream_code::SUCCESS;
}

std::uint32_t CCommunicationStreamToBuffer::GetObject(ISerializable& object) {
  // The archive code from Serialize is turned into a stream code.
  return StreamCodeFromArchiveCode(object.Serialize(m_InArchive));
}

std::uint32_t CCommunicationStreamToBuffer::PutObject(ISerializable& object) {
  return StreamCodeFromArchiveCode(object.Serialize(m_OutArchive));
}

// The partly read buffer is dropped together with whatever DiscardInput discards, and the overflow
// state is cleared.
std::uint32_t CCommunicationStreamToBuffer::Sync() {
  m_InputPosition = 0;
  m_Overflow = false;
  if (m_InputBuffer != nullptr) {
    FreeBuffer(m_InputBuffer);
  }
  const std::uint32_t code = DiscardInput();
  m_InputBuffer = nullptr;
  return code;
}

}  // namespace kx::oxa

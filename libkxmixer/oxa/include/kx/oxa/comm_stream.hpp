#pragma once

// Bidirectional communication streams, their result codes, and the base of the streams that move
// data in whole packets.

#include <cstdint>

#include "kx/oxa/buffer.hpp"
#include "kx/oxa/stream.hpp"
#include "kx/oxa/sync.hpp"

namespace kx::oxa {

// Result codes of the communication streams; a code of the layer below passes up unchanged.
namespace stream_code {
constexpr std::uint32_t SUCCESS = 0;
constexpr std::uint32_t FAILURE = 1;
constexpr std::uint32_t DISCARDED = 2;
constexpr std::uint32_t TIMEOUT = 3;
constexpr std::uint32_t NO_CONNECTION = 4;
constexpr std::uint32_t SEND_FAILED = 5;
constexpr std::uint32_t READ_FAILED = 6;
constexpr std::uint32_t INPUT_ENDED = 7;
constexpr std::uint32_t RECEIVE_OVERFLOW = 8;
constexpr std::uint32_t NO_MEMORY = 10;
constexpr std::uint32_t NOT_SERIALIZABLE = 11;
}  // namespace stream_code

class ICommunicationStream : public CIOStream {
public:
  // The stream's identifier.
  virtual unsigned int GetStreamID() = 0;
  // Milliseconds a read may wait.
  virtual void SetInputTimeout(unsigned int milliseconds) = 0;
  virtual unsigned int GetInputTimeout() = 0;
  // Milliseconds a write may wait.
  virtual void SetOutputTimeout(unsigned int milliseconds) = 0;
  virtual unsigned int GetOutputTimeout() = 0;
};

// Gathers written bytes into one output buffer handed whole to SendBuffer, and serves reads from
// the buffers ReceiveBuffer hands over, one after another. Time-outs 0xFFFFFFFF (none) after
// Create.
class CCommunicationStreamToBuffer : public ICommunicationStream {
public:
  ~CCommunicationStreamToBuffer() override {}

  // Binds the archives and monitors; outputBuffer is not owned.
  void Create(IBuffer* outputBuffer, unsigned int streamId);
  // Every GetData fails with 8 until Sync.
  void SetOverflow() { m_Overflow = true; }
  void SetStreamID(unsigned int id) { m_StreamID = id; }

  // Frees a partly read buffer, clears the overflow, then DiscardInput's code.
  std::uint32_t Sync() override;
  // Bytes delivered since the last StartReadStream.
  int GetCount() override { return static_cast<int>(m_ReadCount); }
  // Stream code; bytes delivered before a failure stay delivered.
  std::uint32_t GetData(unsigned char* data, int length) override;
  // The object's archive code as a stream code.
  std::uint32_t GetObject(ISerializable& object) override;
  void StartReadStream() override;
  unsigned int GetStreamID() override { return m_StreamID; }
  void SetInputTimeout(unsigned int milliseconds) override { m_InputTimeout = milliseconds; }
  unsigned int GetInputTimeout() override { return m_InputTimeout; }
  void SetOutputTimeout(unsigned int milliseconds) override { m_OutputTimeout = milliseconds; }
  unsigned int GetOutputTimeout() override { return m_OutputTimeout; }
  // Sends the buffered bytes as one packet (0 when none); the bytes are dropped whatever the code.
  std::uint32_t Flush() override;

  // Gives a received buffer back.
  virtual void FreeBuffer(IBuffer* buffer) = 0;
  // The next received buffer (may be null) through out, within the monitor's time. Stream code.
  virtual std::uint32_t ReceiveBuffer(IBuffer** out, CTimeoutMonitor* monitor) = 0;
  // Drops every received buffer not yet handed over. Stream code.
  virtual std::uint32_t DiscardInput() = 0;
  // Sends the first length (0 to 255) bytes of buffer as one packet. Stream code.
  virtual std::uint32_t SendBuffer(IBuffer* buffer, int length, CTimeoutMonitor* monitor) = 0;

  void StartWriteStream() override;
  // Sends each buffer that fills while more bytes wait; a failure keeps the buffered bytes.
  std::uint32_t PutData(unsigned char* data, int length) override;
  // The object's archive code as a stream code; nothing is flushed.
  std::uint32_t PutObject(ISerializable& object) override;

private:
  CArchiveToOutStream m_OutArchive;
  CArchiveFromInStream m_InArchive;
  CTimeoutMonitor m_InputMonitor;
  CTimeoutMonitor m_OutputMonitor;
  unsigned int m_InputTimeout = CTimeoutMonitor::INFINITE_TIMEOUT;
  unsigned int m_OutputTimeout = CTimeoutMonitor::INFINITE_TIMEOUT;
  IBuffer* m_OutputBuffer = nullptr;
  IBuffer* m_InputBuffer = nullptr;
  unsigned int m_ReadCount = 0;
  unsigned int m_StreamID = 0;
  unsigned char m_OutputFill = 0;
  unsigned char m_InputPosition = 0;
  bool m_Overflow = false;
};

}  // namespace kx::oxa

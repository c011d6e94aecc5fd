#pragma once

// The framed multi-stream link: 16-byte control messages with a header CRC in front of every
// packet, acknowledgements, repeats and resynchronisation over an unreliable byte stream.

#include <cstdint>

#include "kx/oxa/buffer.hpp"
#include "kx/oxa/comm_stream.hpp"
#include "kx/oxa/containers.hpp"
#include "kx/oxa/crc32.hpp"
#include "kx/oxa/device.hpp"

namespace kx::oxa {

enum MULTI_STREAM_MESSAGE_TYPE : unsigned char {
  DATA = 0,
  ACK = 1,
  WRONG_STREAM = 2,
  SYNC_REQUEST = 4,
  SYNC_RESPONSE = 5,
  RESYNC = 6,
  CRC_ERROR = 8,
};

// Wire form (16 bytes, little-endian): 0x3C, stream ID (4), length, sequence, type, data CRC (4),
// header CRC (4) over bytes 1 to 11.
class CMultiStreamControlMessage : public ISerializable {
public:
  static constexpr unsigned char MARKER = 0x3C;
  static constexpr int WIRE_SIZE = 16;

  ~CMultiStreamControlMessage() override {}
  // The calculator of the header CRC (not owned).
  void Create(ICRC32* crc) { m_CRC = crc; }
  // CRC-32 of wire bytes 1 to 11 from the current fields (0 before Create).
  std::uint32_t CalculateCRC32();
  // Archive code; reading: 5 for a wrong marker (fields untouched), 6 for a header CRC mismatch.
  std::uint32_t Serialize(CArchive& archive) override;

  unsigned int m_StreamID = 0;
  unsigned int m_DataCRC = 0;
  unsigned char m_Length = 0;
  unsigned char m_Sequence = 0;
  unsigned char m_Type = 0;

private:
  ICRC32* m_CRC = nullptr;
};

// The link's state and loop, for one stream ID over a lower stream; all memory is the static pool
// inside the object.
class CSingleMultiStreamLink : public CCommunicationStreamToBuffer, public CFrameworkPeripheral {
public:
  enum Mode { WAIT_FOR_ACK = 0, RECEIVE = 1, CONNECT = 2 };
  static constexpr int MAX_SENDS = 6;
  static constexpr int MAX_SYNC_ROUNDS = 6;
  static constexpr unsigned int REPLY_TIMEOUT_MS = 500;

  CSingleMultiStreamLink() = default;
  ~CSingleMultiStreamLink() override;

  // The set-up of the link over lower (not owned) with the stream ID; true when every step
  // succeeded (a step that fails ends it).
  bool Setup(ICommunicationStream* lower, unsigned int streamId);

  void FreeBuffer(IBuffer* buffer) override;
  std::uint32_t ReceiveBuffer(IBuffer** out, CTimeoutMonitor* monitor) override;
  std::uint32_t DiscardInput() override;
  // Connects first (at most six sync rounds, then 4), then sends the packet at most six times
  // until it is acknowledged: 0 acknowledged, 5 not acknowledged or refused for its stream ID,
  // 3 caller's time ran out, or the lower stream's code.
  std::uint32_t SendBuffer(IBuffer* buffer, int length, CTimeoutMonitor* monitor) override;

  // The link loop in one of the three modes. Stream code; in mode 0, 0 for an ACK, 5 for
  // WRONG_STREAM and 3 (send again) for a CRC_ERROR of the packet or a wait that brought nothing.
  std::uint32_t ProcessControlMessages(int mode, CTimeoutMonitor* monitor);

  bool IsConnected() const { return m_Connected; }
  // Synchronises the link again, connected or not, within the monitor's time: bytes of a message
  // not yet complete are dropped, SYNC_REQUEST is sent until a sync message is handled (at most
  // six rounds). Packets that arrive meanwhile are handled as always. 0, 4 no synchronisation in
  // six rounds, 3 time up, or the lower stream's code.
  std::uint32_t Resynchronise(CTimeoutMonitor* monitor);
  // The longest wait for an acknowledgement or a reply to a control message (500 ms by default).
  void SetReplyTimeout(unsigned int milliseconds) { m_ReplyTimeout = milliseconds; }
  unsigned char GetTransmitSequence() const { return m_TransmitSequence; }
  // How often the last packet was sent: 1 when its first transmission was acknowledged.
  int GetSends() const { return m_Sends; }
  // Received packets dropped unread by a discard, counted since the set-up (wraps around).
  unsigned int GetDiscarded() const { return m_Discarded; }
  unsigned char GetReceiveSequence() const { return m_ReceiveSequence; }

private:
  // Writes the control message to the lower stream, each step within the monitor's time capped
  // at 500 ms. Stream code.
  std::uint32_t WriteControlMessage(CTimeoutMonitor* monitor);
  std::uint32_t Reply(unsigned char type, CTimeoutMonitor* monitor);
  std::uint32_t SendSyncRequest(unsigned int streamId, CTimeoutMonitor* monitor);
  std::uint32_t ReadByte(CTimeoutMonitor* monitor);
  void Discard();
  std::uint32_t DataCRC(const unsigned char* data, int length);

  bool m_Discard = false;
  ICommunicationStream* m_Lower = nullptr;
  CIEEE8023CRC32 m_CRC;
  CMultiStreamControlMessage m_Message;
  CStaticMemoryPool<40, 25> m_MemoryPool;
  CBufferPool m_BufferPool;
  CStaticRingArray<unsigned char, 16> m_Window;
  IQueue* m_ReceiveQueue = nullptr;
  unsigned char m_TransmitSequence = 0;
  unsigned char m_ReceiveSequence = 0;
  bool m_Connected = false;
  bool m_Ready = false;
  unsigned int m_ReplyTimeout = REPLY_TIMEOUT_MS;
  int m_Sends = 0;
  unsigned int m_Discarded = 0;
};

// The link for one stream; N is the size class of its static pool (1024: 25 blocks of 40 bytes).
template <int N>
class CSingleMultiStream : public CSingleMultiStreamLink {
  static_assert(N == 1024, "the link's pool holds 25 blocks of 40 bytes");
};

}  // namespace kx::oxa

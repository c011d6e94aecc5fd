/*
 * Runs a framed, acknowledged packet link for one stream over a lower communication stream. Each
 * packet starts with a control message: a marker, the fields, and a CRC over those fields.
 * SendBuffer sends a DATA packet and waits in acknowledgement mode, resending on timeout.
 * ReceiveBuffer drains the receive queue and otherwise reads in receive mode. Sequence numbers are
 * agreed through SYNC_REQUEST and SYNC_RESPONSE, and every step reuses m_Message, m_CRC and
 * m_Window without a lock.
 */
#include "kx/oxa/multistream.hpp"

#include "kx/oxa/framework.hpp"

namespace kx::oxa {

// Stream id and data CRC go in as their 4 in-memory bytes, the rest through Append, in an order
// both sides must share; without an attached CRC object the result is 0.
std::uint32_t CMultiStreamControlMessage::CalculateCRC32() {
  if (m_CRC == nullptr) {
    return 0;
  }
  m_CRC->ResetCRC();
  m_CRC->AppendBlock(reinterpret_cast<const unsigned char*>(&m_StreamID), 4);
  m_CRC->Append(m_Length);
  m_CRC->Append(m_Sequence);
  m_CRC->Append(m_Type);
  m_CRC->AppendBlock(reinterpret_cast<const unsigned char*>(&m_DataCRC), 4);
  return m_CRC->GetCRC();
}

std::uint32_t CMultiStreamControlMessage::Serialize(CArchive& archive) {
  unsigned char marker = MARKER;
  std::uint32_t code = archive.Process(marker);
  if (code != archive_code::SUCCESS) {
    return code;
  }
  if (marker != MARKER) {
    return archive_code::INVALID_CONTENT;
  }
  // This is computed from the fields as they stand: when writing it is the CRC sent, and when
  // reading Process(header) below overwrites it with the received one.
  unsigned int header = CalculateCRC32();
  if ((code = archive.Process(m_StreamID)) != 0 || (code = archive.Process(m_Length)) != 0 ||
      (code = archive.Process(m_Sequence)) != 0 || (code = archive.Process(m_Type)) != 0 ||
      (code = archive.Process(m_DataCRC)) != 0 || (code = archive.Process(header)) != 0) {
    return code;
  }
  // Recomputing over the fields now held checks a read message against its received CRC; after a
  // write the fields are unchanged, so the two always match.
  return CalculateCRC32() == header ? archive_code::SUCCESS : archive_code::CHECKSUM_MISMATCH;
}

CSingleMultiStreamLink::~CSingleMultiStreamLink() { delete m_ReceiveQueue; }

// The pool must exist before the 80-byte output buffer and the 64-byte queue memory are taken from
// it; 64 bytes split into 8-byte elements give a queue of 8 packet pointers.
bool CSingleMultiStreamLink::Setup(ICommunicationStream* lower, unsigned int streamId) {
  if (CFrameworkPeripheral::Create(nullptr) != platform_code::SUCCESS) {
    return false;
  }
  m_Lower = lower;
  if (m_BufferPool.Create(&m_MemoryPool) != platform_code::SUCCESS) {
    return false;
  }
  IBuffer* output = m_BufferPool.Malloc(80);
  if (output == nullptr) {
    return false;
  }
  CCommunicationStreamToBuffer::Create(output, streamId);
  IBuffer* queueMemory = m_BufferPool.Malloc(64);
  IOperatingSystem* os = FrameworkOperatingSystem();
  if (queueMemory == nullptr || os == nullptr) {
    return false;
  }
  m_ReceiveQueue = os->GetOSFactory()->CreateQueue(queueMemory->GetBuffer(),
                                                   static_cast<unsigned int>(queueMemory->GetSize()), 8);
  if (m_ReceiveQueue == nullptr) {
    return false;
  }
  m_CRC.ResetCRC();
  m_Message.Create(&m_CRC);
  m_TransmitSequence = 0;
  m_ReceiveSequence = 0;
  m_Discard = false;
  m_Connected = false;
  m_Ready = true;
  return true;
}

void CSingleMultiStreamLink::FreeBuffer(IBuffer* buffer) {
  if (buffer != nullptr) {
    m_BufferPool.Free(buffer);
  }
}

std::uint32_t CSingleMultiStreamLink::DiscardInput() {
  if (m_ReceiveQueue != nullptr) {
    IBuffer* buffer = nullptr;
    while (m_ReceiveQueue->TryGetObject(&buffer) == platform_code::SUCCESS) {
      FreeBuffer(buffer);
      ++m_Discarded;
    }
  }
  m_Discard = false;
  return stream_code::SUCCESS;
}

void CSingleMultiStreamLink::Discard() {
  m_Discard = true;
  DiscardInput();
}

// Queued packets are handed out first; only with an empty queue does it read the lower stream, and
// a DATA packet queued there is picked up in the next round.
std::uint32_t CSingleMultiStreamLink::ReceiveBuffer(IBuffer** out, CTimeoutMonitor* monitor) {
  if (!m_Ready) {
    return stream_code::NO_MEMORY;
  }
  for (;;) {
    if (m_Discard) {
      m_Discard = false;
      return stream_code::DISCARDED;
    }
    IBuffer* buffer = nullptr;
    if (m_ReceiveQueue->TryGetObject(&buffer) == platform_code::SUCCESS) {
      *out = buffer;
      return stream_code::SUCCESS;
    }
    const std::uint32_t code = ProcessControlMessages(RECEIVE, monitor);
    if (code != stream_code::SUCCESS) {
      return code;
    }
  }
}

std::uint32_t CSingleMultiStreamLink::DataCRC(const unsigned char* data, int length) {
  m_CRC.ResetCRC();
  m_CRC.AppendBlock(data, static_cast<unsigned int>(length));
  return m_CRC.GetCRC();
}

std::uint32_t CSingleMultiStreamLink::WriteControlMessage(CTimeoutMonitor* monitor) {
  m_Lower->SetOutputTimeout(monitor->GetMinTimeLeft(m_ReplyTimeout));
  const std::uint32_t code = m_Lower->Put(m_Message);
  if (code != stream_code::SUCCESS) {
    return code;
  }
  m_Lower->SetOutputTimeout(monitor->GetMinTimeLeft(m_ReplyTimeout));
  return m_Lower->Flush();
}

// Only length, type and data CRC change; stream id and sequence stay as received, so a reply
// echoes the packet it answers, and the sender matches that sequence against its own.
std::uint32_t CSingleMultiStreamLink::Reply(unsigned char type, CTimeoutMonitor* monitor) {
  m_Message.m_Length = 0;
  m_Message.m_Type = type;
  m_Message.m_DataCRC = 0;
  return WriteControlMessage(monitor);
}

std::uint32_t CSingleMultiStreamLink::SendSyncRequest(unsigned int streamId, CTimeoutMonitor* monitor) {
  m_Message.m_StreamID = streamId;
  m_Message.m_Sequence = m_TransmitSequence;
  return Reply(SYNC_REQUEST, monitor);
}

std::uint32_t CSingleMultiStreamLink::Resynchronise(CTimeoutMonitor* monitor) {
  if (!m_Ready) {
    return stream_code::NO_MEMORY;
  }
  m_Window.Clear();
  // Meanwhile what the peer still sends is handled as on a connected link (acknowledgements
  // ignored, packets acknowledged), not answered with RESYNC, which would start a synchronisation
  // of the peer's own across ours.
  const bool connected = m_Connected;
  m_Connected = true;
  std::uint32_t result = stream_code::NO_CONNECTION;
  // The time check is skipped in the first round, so at least one request is always sent; each
  // round waits at most m_ReplyTimeout for a sync answer.
  for (int round = 0; round < MAX_SYNC_ROUNDS; ++round) {
    if (round > 0 && monitor->GetTimeLeft() == 0) {
      result = stream_code::TIMEOUT;
      break;
    }
    const std::uint32_t code = SendSyncRequest(0, monitor);
    if (code != stream_code::SUCCESS) {
      result = code;
      break;
    }
    CTimeoutMonitor wait;
    wait.Create();
    wait.Start(monitor->GetMinTimeLeft(m_ReplyTimeout));
    // Mode 2 ends with 0 only once a sync message was handled.
    if (ProcessControlMessages(CONNECT, &wait) == stream_code::SUCCESS) {
      return stream_code::SUCCESS;
    }
  }
  // Without success the flag returns to its earlier value, and the result is the last send error,
  // TIMEOUT, or NO_CONNECTION when every round ran out.
  m_Connected = connected;
  return result;
}

std::uint32_t CSingleMultiStreamLink::ReadByte(CTimeoutMonitor* monitor) {
  // A limited wait ends when its time is up, also while bytes keep coming.
  unsigned int left = monitor->GetTimeLeft();
  if (left == 0) {
    return stream_code::READ_FAILED;
  }
  m_Lower->SetInputTimeout(left);
  unsigned char byte = 0;
  // With an infinite timeout the retry loop below is skipped, so a READ_FAILED from this first Get
  // is returned as it is.
  std::uint32_t code = m_Lower->Get(byte);
  // The lower stream may wait less than asked (the HID stream at most 1 s a read): a limited wait
  // goes on until its own time is up.
  while (code == stream_code::READ_FAILED && left != CTimeoutMonitor::INFINITE_TIMEOUT &&
         (left = monitor->GetTimeLeft()) > 0) {
    m_Lower->SetInputTimeout(left);
    code = m_Lower->Get(byte);
  }
  if (code == stream_code::SUCCESS) {
    m_Window.PushBack(byte);
  }
  return code;
}

// Reads control messages until one ends the mode. RECEIVE ends once a DATA packet for this stream
// is queued, CONNECT once a sync request or response is handled, and WAIT_FOR_ACK once a reply
// carries the current transmit sequence. Other messages are answered or absorbed, and the loop
// reads on. Any failed read or reply ends it at once.
std::uint32_t CSingleMultiStreamLink::ProcessControlMessages(int mode, CTimeoutMonitor* monitor) {
  if (!m_Ready) {
    return stream_code::NO_MEMORY;
  }
  // In the acknowledgement wait a read that brings nothing is the wait running out: send again.
  const auto lost = [mode](std::uint32_t code) {
    return mode == WAIT_FOR_ACK && code == stream_code::READ_FAILED ? stream_code::TIMEOUT : code;
  };
  int resyncs = 0;
  for (;;) {
    while (m_Window.GetSize() < CMultiStreamControlMessage::WIRE_SIZE) {
      const std::uint32_t code = ReadByte(monitor);
      if (code != stream_code::SUCCESS) {
        return lost(code);
      }
    }
    while (CArchive::DeserializeFromArray(m_Message, &m_Window) != archive_code::SUCCESS) {
      const std::uint32_t code = ReadByte(monitor);
      if (code != stream_code::SUCCESS) {
        return lost(code);
      }
    }
    m_Window.Clear();

    IBuffer* payload = nullptr;
    if (m_Message.m_Length != 0) {
      payload = m_BufferPool.Malloc(m_Message.m_Length);
      if (payload == nullptr) {
        return stream_code::NO_MEMORY;
      }
      m_Lower->SetInputTimeout(monitor->GetTimeLeft());
      const std::uint32_t code = m_Lower->Get(payload->GetBuffer(), m_Message.m_Length);
      if (code != stream_code::SUCCESS) {
        FreeBuffer(payload);
        return lost(code);
      }
      if (DataCRC(payload->GetBuffer(), m_Message.m_Length) != m_Message.m_DataCRC) {
        FreeBuffer(payload);
        if (m_Connected && m_Message.m_Type == DATA) {
          const std::uint32_t reply = Reply(CRC_ERROR, monitor);
          if (reply != stream_code::SUCCESS) {
            return reply;
          }
        }
        continue;
      }
    }

    std::uint32_t code = stream_code::SUCCESS;
    bool done = false;
    if (!m_Connected && (m_Message.m_Type & 4) == 0) {
      code = Reply(RESYNC, monitor);
    } else {
      switch (m_Message.m_Type) {
        case DATA: {
          // The distance is taken modulo 256, so numbers wrap: 0 received against a receive
          // sequence of 255 gives 1, the next packet. Distance 0 is a repeat, which is
          // acknowledged again but not queued. Any other distance means packets were missed, so
          // queued input is dropped and a resync is requested.
          const unsigned char distance = static_cast<unsigned char>(m_Message.m_Sequence - m_ReceiveSequence);
          if (distance == 0) {
            code = Reply(ACK, monitor);
          } else if (distance == 1) {
            m_ReceiveSequence = m_Message.m_Sequence;
            if (m_Message.m_StreamID == GetStreamID()) {
              // The queue is emptied by this link's reader, often this very thread: the wait for
              // room is as short as a reply's.
              if (m_ReceiveQueue->TimedPutObject(&payload, monitor->GetMinTimeLeft(m_ReplyTimeout)) !=
                  platform_code::SUCCESS) {
                // A packet that finds no room in time is dropped yet still acknowledged below, so
                // the peer will not resend it; SetOverflow records the loss.
                SetOverflow();
                FreeBuffer(payload);
              }
              // The queue now owns the buffer, or it was just freed; clearing the pointer keeps
              // the FreeBuffer after the switch from releasing it again.
              payload = nullptr;
              code = Reply(ACK, monitor);
              done = mode == RECEIVE;
            } else {
              code = Reply(WRONG_STREAM, monitor);
            }
          } else {
            Discard();
            code = Reply(RESYNC, monitor);
          }
          break;
        }
        case SYNC_REQUEST: {
          // The response carries this side's transmit sequence as a one-byte payload, while stream
          // id and sequence are echoed from the request.
          unsigned char sequence = m_TransmitSequence;
          const unsigned char requested = m_Message.m_Sequence;
          m_Message.m_Length = 1;
          m_Message.m_Type = SYNC_RESPONSE;
          m_Message.m_DataCRC = DataCRC(&sequence, 1);
          m_Lower->SetOutputTimeout(monitor->GetMinTimeLeft(m_ReplyTimeout));
          code = m_Lower->Put(m_Message);
          if (code == stream_code::SUCCESS) {
            m_Lower->SetOutputTimeout(monitor->GetMinTimeLeft(m_ReplyTimeout));
            code = m_Lower->Put(&sequence, 1);
          }
          if (code == stream_code::SUCCESS) {
            m_Lower->SetOutputTimeout(monitor->GetMinTimeLeft(m_ReplyTimeout));
            code = m_Lower->Flush();
          }
          if (code == stream_code::SUCCESS) {
            // The requested sequence becomes the receive sequence only once the response is out;
            // the peer's next DATA, sent with that number plus one, then has distance 1.
            m_ReceiveSequence = requested;
            m_Connected = true;
            Discard();
            done = mode == CONNECT;
            resyncs = 0;
          }
          break;
        }
        case SYNC_RESPONSE:
          if (m_Message.m_Length == 1) {
            m_ReceiveSequence = payload->GetBuffer()[0];
            m_Connected = true;
            Discard();
            done = mode == CONNECT;
          }
          resyncs = 0;
          break;
        case RESYNC:
          Discard();
          if (++resyncs > 5) {
            FreeBuffer(payload);
            return stream_code::NO_CONNECTION;
          }
          code = SendSyncRequest(m_Message.m_StreamID, monitor);
          break;
        case ACK:
        case WRONG_STREAM:
        case CRC_ERROR:
          if (mode == WAIT_FOR_ACK && m_Message.m_Sequence == m_TransmitSequence) {
            done = true;
            // ACK gives SUCCESS, WRONG_STREAM gives SEND_FAILED, and CRC_ERROR becomes TIMEOUT,
            // which makes SendBuffer send the packet again.
            code = m_Message.m_Type == ACK            ? stream_code::SUCCESS
                   : m_Message.m_Type == WRONG_STREAM ? stream_code::SEND_FAILED
                                                      : stream_code::TIMEOUT;
          }
          break;
        default:
          break;
      }
    }
    FreeBuffer(payload);
    if (done || code != stream_code::SUCCESS) {
      return code;
    }
  }
}

// A connection is made first if needed. The packet then gets the next transmit sequence and is
// sent up to MAX_SENDS times, each send followed by a wait of at most m_ReplyTimeout. Only TIMEOUT
// from that wait leads to another send, and TIMEOUT covers silence and CRC_ERROR alike.
std::uint32_t CSingleMultiStreamLink::SendBuffer(IBuffer* buffer, int length, CTimeoutMonitor* monitor) {
  if (!m_Ready) {
    return stream_code::NO_MEMORY;
  }
  m_Sends = 0;
  for (int round = 0; round < MAX_SYNC_ROUNDS && !m_Connected; ++round) {
    if (round > 0 && monitor->GetTimeLeft() == 0) {
      return stream_code::TIMEOUT;
    }
    const std::uint32_t code = SendSyncRequest(0, monitor);
    if (code != stream_code::SUCCESS) {
      return code;
    }
    CTimeoutMonitor wait;
    wait.Create();
    wait.Start(monitor->GetMinTimeLeft(m_ReplyTimeout));
    ProcessControlMessages(CONNECT, &wait);
  }
  if (!m_Connected) {
    return stream_code::NO_CONNECTION;
  }
  // The sequence advances once per packet, not per send, so a resend carries the same number and
  // counts as a repeat if the first copy arrived.
  ++m_TransmitSequence;
  const unsigned int streamId = GetStreamID();
  const unsigned int dataCRC = DataCRC(buffer->GetBuffer(), length);
  for (int send = 1;; ++send) {
    m_Sends = send;
    m_Message.m_StreamID = streamId;
    m_Message.m_Length = static_cast<unsigned char>(length);
    m_Message.m_Sequence = m_TransmitSequence;
    m_Message.m_Type = DATA;
    m_Message.m_DataCRC = dataCRC;
    m_Lower->SetOutputTimeout(monitor->GetTimeLeft());
    std::uint32_t code = m_Lower->Put(m_Message);
    if (code == stream_code::SUCCESS) {
      m_Lower->SetOutputTimeout(monitor->GetTimeLeft());
      code = m_Lower->Put(buffer->GetBuffer(), length);
    }
    if (code == stream_code::SUCCESS) {
      m_Lower->SetOutputTimeout(monitor->GetTimeLeft());
      code = m_Lower->Flush();
    }
    if (code != stream_code::SUCCESS) {
      return code;
    }
    CTimeoutMonitor acknowledgement;
    acknowledgement.Create();
    acknowledgement.Start(monitor->GetMinTimeLeft(m_ReplyTimeout));
    code = ProcessControlMessages(WAIT_FOR_ACK, &acknowledgement);
    if (code != stream_code::TIMEOUT) {
      return code;
    }
    // After the last unanswered send the link counts as disconnected, so the next SendBuffer
    // synchronises again.
    if (send == MAX_SENDS) {
      m_Connected = false;
      return stream_code::SEND_FAILED;
    }
    if (monitor->GetTimeLeft() == 0) {
      return stream_code::TIMEOUT;
    }
  }
}

}  // namespace kx::oxa

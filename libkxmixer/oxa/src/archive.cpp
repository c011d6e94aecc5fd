/*
 * Each static CArchive helper builds a fresh archive of one kind on the stack and runs the
 * object's Serialize through it, so no state carries over from one call to the next. Every field
 * reaches the chosen archive's ProcessData. The size and CRC archives always return success and
 * ignore the object's result. The buffer writer can skip leading bytes and reports when the output
 * no longer fits. The buffer and byte-array readers report INPUT_ENDED when the input runs out.
 */
#include "kx/oxa/archive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kx::oxa {

std::uint32_t CArchive::Process(bool& value) {
  // Through a byte: a reading archive may deliver any byte, and only 0 and 1 are valid bools.
  unsigned char byte = value ? 1 : 0;
  const std::uint32_t code = ProcessData(&byte, 1);
  // When writing, the byte is unchanged, so value keeps its state; when reading, a byte of 2 also
  // gives true.
  value = byte != 0;
  return code;
}

int CArchive::GetSerializedSize(ISerializable& object) {
  CArchiveCalculateSize archive;
  return archive.GetSerializedSize(object);
}

std::uint32_t CArchive::GetCRC32(ISerializable& object) {
  CArchiveCalculateCRC32 archive;
  archive.Create();
  return archive.GetCRC32(object);
}

std::uint32_t CArchive::SerializeToBuffer(ISerializable& object, unsigned char* buffer, int size, int* written) {
  COutArchiveToBuffer archive;
  return archive.SerializeToBuffer(object, buffer, size, written);
}

std::uint32_t CArchive::SerializePartiallyToBuffer(ISerializable& object, int offset, unsigned char* buffer, int size,
                                                   int* written) {
  COutArchiveToBuffer archive;
  return archive.SerializePartiallyToBuffer(object, offset, buffer, size, written);
}

std::uint32_t CArchive::DeserializeFromBuffer(ISerializable& object, unsigned char* buffer, int size) {
  CInArchiveFromBuffer archive;
  return archive.DeserializeFromBuffer(object, buffer, size);
}

std::uint32_t CArchive::DeserializeFromArray(ISerializable& object, IArray<unsigned char>* array) {
  return DeserializeFromArray(object, array, 0);
}

// start is the array index of the first byte the object's first field reads.
std::uint32_t CArchive::DeserializeFromArray(ISerializable& object, IArray<unsigned char>* array, int start) {
  CInArchiveFromByteArray archive;
  return archive.DeserializeFromArray(object, array, start);
}

// data is never touched, only the length is counted, and negative lengths add nothing.
std::uint32_t CArchiveCalculateSize::ProcessData(unsigned char*, int length) {
  if (length > 0) {
    m_Count += length;
  }
  return archive_code::SUCCESS;
}

int CArchiveCalculateSize::GetSerializedSize(ISerializable& object) {
  // The result of Serialize is dropped: the size is every byte Serialize handed over before it
  // returned, whatever its code.
  m_Count = 0;
  (void)object.Serialize(*this);
  return m_Count;
}

std::uint32_t CArchiveCalculateCRC32::ProcessData(unsigned char* data, int length) {
  if (length > 0) {
    m_CRC.AppendBlock(data, static_cast<unsigned int>(length));
  }
  return archive_code::SUCCESS;
}

std::uint32_t CArchiveCalculateCRC32::GetCRC32(ISerializable& object) {
  m_CRC.ResetCRC();
  (void)object.Serialize(*this);
  return m_CRC.GetCRC();
}

// m_Skip is taken from the leading bytes of the fields, then bytes are copied up to the room left.
// Example: skip 3, an 8-byte field and 4 bytes of room give remaining 5 and count 4; 4 bytes are
// written and BUFFER_TOO_SMALL is returned. After that the room is 0, so later fields copy
// nothing.
std::uint32_t COutArchiveToBuffer::ProcessData(unsigned char* data, int length) {
  if (length < 0) {
    return archive_code::FAILURE;
  }
  // The test is strict: a field that ends exactly at the offset falls through with remaining 0 and
  // clears m_Skip.
  if (m_Skip > length) {
    m_Skip -= length;
    return archive_code::SUCCESS;
  }
  const int remaining = length - m_Skip;
  const int room = m_Capacity - m_Written;
  const int count = std::min(remaining, room);
  if (count > 0) {
    std::memcpy(m_Target + m_Written, data + m_Skip, static_cast<std::size_t>(count));
    m_Written += count;
  }
  m_Skip = 0;
  return remaining > room ? archive_code::BUFFER_TOO_SMALL : archive_code::SUCCESS;
}

std::uint32_t COutArchiveToBuffer::SerializeToBuffer(ISerializable& object, unsigned char* buffer, int size,
                                                     int* written) {
  m_Target = buffer;
  // A null buffer or a negative size gives zero room, so any field of a non-zero length returns
  // BUFFER_TOO_SMALL.
  m_Capacity = buffer == nullptr ? 0 : std::max(size, 0);
  m_Written = 0;
  m_Skip = 0;
  const std::uint32_t code = object.Serialize(*this);
  // written is set only on success.
  if (code == archive_code::SUCCESS && written != nullptr) {
    *written = m_Written;
  }
  return code;
}

std::uint32_t COutArchiveToBuffer::SerializePartiallyToBuffer(ISerializable& object, int offset,
                                                              unsigned char* buffer, int size, int* written) {
  m_Target = buffer;
  m_Capacity = buffer == nullptr ? 0 : std::max(size, 0);
  m_Written = 0;
  // A negative offset counts as 0.
  m_Skip = std::max(offset, 0);
  const std::uint32_t code = object.Serialize(*this);
  // written is set whatever the outcome, so the caller learns how much of the window was filled
  // even when the room ran out.
  if (written != nullptr) {
    *written = m_Written;
  }
  // The result is 1 when Serialize succeeded and 0 otherwise, not an archive code.
  return code == archive_code::SUCCESS ? 1 : 0;
}

std::uint32_t CInArchiveFromBuffer::ProcessData(unsigned char* data, int length) {
  if (length < 0) {
    return archive_code::FAILURE;
  }
  // Each field is read whole or not at all. Example: size 6, position 4 and length 4 give
  // INPUT_ENDED, and the position stays at 4.
  if (m_Size - m_Position < length) {
    return archive_code::INPUT_ENDED;
  }
  if (length > 0) {
    std::memcpy(data, m_Source + m_Position, static_cast<std::size_t>(length));
    m_Position += length;
  }
  return archive_code::SUCCESS;
}

std::uint32_t CInArchiveFromBuffer::DeserializeFromBuffer(ISerializable& object, unsigned char* buffer, int size) {
  m_Source = buffer;
  m_Size = buffer == nullptr ? 0 : std::max(size, 0);
  m_Position = 0;
  return object.Serialize(*this);
}

std::uint32_t CInArchiveFromByteArray::ProcessData(unsigned char* data, int length) {
  // Unlike the buffer reader, a zero or negative length succeeds without touching data.
  if (length < 1) {
    return archive_code::SUCCESS;
  }
  if (m_Array == nullptr) {
    return archive_code::INPUT_ENDED;
  }
  // Bytes are fetched one at a time, so on INPUT_ENDED the bytes before the failing one are
  // already in data. The position advances even past a failed Get, capped at the largest int so it
  // never wraps.
  for (int i = 0; i < length; ++i) {
    const bool delivered = m_Array->Get(m_Position, data[i]);
    if (m_Position < std::numeric_limits<int>::max()) {
      ++m_Position;
    }
    if (!delivered) {
      return archive_code::INPUT_ENDED;
    }
  }
  return archive_code::SUCCESS;
}

std::uint32_t CInArchiveFromByteArray::DeserializeFromArray(ISerializable& object, IArray<unsigned char>* array,
                                                            int start) {
  m_Array = array;
  m_Position = start;
  return object.Serialize(*this);
}

}  // namespace kx::oxa

#pragma once

// Serialisation: an object names its fields in wire order in one Serialize routine; the archive
// decides whether they are written, read, counted, fed into a CRC or handed to a stream. The
// wire form of a field is its own bytes, little-endian, without any framing.
//
// Archive result codes (unsigned 32-bit):
//   0 success, 1 general failure, 3 output buffer too small, 4 input ended early,
//   5 invalid content, 6 checksum mismatch (5 and 6 come from serialisers),
//   7..11 and 12, 13 stream codes 2..6 and 9, 10 passed through a stream archive.

#include <cstdint>

#include "kx/oxa/containers.hpp"
#include "kx/oxa/crc32.hpp"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "fields are copied as they lie in memory, which is their little-endian wire form"
#endif

namespace kx::oxa {

namespace archive_code {
constexpr std::uint32_t SUCCESS = 0;
constexpr std::uint32_t FAILURE = 1;
constexpr std::uint32_t BUFFER_TOO_SMALL = 3;
constexpr std::uint32_t INPUT_ENDED = 4;
constexpr std::uint32_t INVALID_CONTENT = 5;
constexpr std::uint32_t CHECKSUM_MISMATCH = 6;
}  // namespace archive_code

class CArchive;

class ISerializable {
public:
  virtual ~ISerializable() = default;
  // Processes every field in wire order; the first non-zero archive code, else 0.
  virtual std::uint32_t Serialize(CArchive& archive) = 0;
};

class IArchive {
public:
  virtual ~IArchive() = default;
  // Moves length bytes: data is the source for a writing archive, the destination for a reading
  // one. Archive code.
  virtual std::uint32_t ProcessData(unsigned char* data, int length) = 0;
};

class CArchive : public IArchive {
public:
  ~CArchive() override {}

  // Each field by its own storage; archive code of the ProcessData call.
  // A bool is written as 0 or 1; any non-zero byte reads as true.
  std::uint32_t Process(bool& value);
  std::uint32_t Process(unsigned char& value) { return ProcessData(&value, 1); }
  std::uint32_t Process(char& value) { return ProcessData(Bytes(value), 1); }
  std::uint32_t Process(unsigned short& value) { return ProcessData(Bytes(value), 2); }
  std::uint32_t Process(short& value) { return ProcessData(Bytes(value), 2); }
  std::uint32_t Process(unsigned int& value) { return ProcessData(Bytes(value), 4); }
  std::uint32_t Process(int& value) { return ProcessData(Bytes(value), 4); }
  std::uint32_t Process(unsigned long& value) { return ProcessData(Bytes(value), 8); }
  std::uint32_t Process(long& value) { return ProcessData(Bytes(value), 8); }
  std::uint32_t Process(float& value) { return ProcessData(Bytes(value), 4); }
  std::uint32_t Process(double& value) { return ProcessData(Bytes(value), 8); }
  // The object's fields in place; its Serialize code.
  std::uint32_t Process(ISerializable& object) { return object.Serialize(*this); }

  // Bytes of the serialised form.
  static int GetSerializedSize(ISerializable& object);
  // CRC-32 of the serialised form.
  static std::uint32_t GetCRC32(ISerializable& object);
  // Writes the object into buffer (size bytes); on 0 the byte count goes to *written, on any
  // other code *written is left alone. Archive code (3: buffer too small, the bytes that fitted
  // are stored).
  static std::uint32_t SerializeToBuffer(ISerializable& object, unsigned char* buffer, int size, int* written);
  // Writes the serialised form from byte offset on into buffer; *written always receives the
  // byte count. 1 when the rest of the object fitted, else 0.
  static std::uint32_t SerializePartiallyToBuffer(ISerializable& object, int offset, unsigned char* buffer,
                                                  int size, int* written);
  // Reads the object from size bytes at buffer; extra bytes are ignored. Archive code (4: short).
  static std::uint32_t DeserializeFromBuffer(ISerializable& object, unsigned char* buffer, int size);
  // Reads the object from the array's elements from start on. Archive code (4: short).
  static std::uint32_t DeserializeFromArray(ISerializable& object, IArray<unsigned char>* array);
  static std::uint32_t DeserializeFromArray(ISerializable& object, IArray<unsigned char>* array, int start);

private:
  template <typename T>
  static unsigned char* Bytes(T& value) {
    return reinterpret_cast<unsigned char*>(&value);
  }
};

static_assert(sizeof(short) == 2 && sizeof(int) == 4 && sizeof(long) == 8 && sizeof(float) == 4 &&
                  sizeof(double) == 8,
              "field widths of the wire form");

class CArchiveCalculateSize : public CArchive {
public:
  std::uint32_t ProcessData(unsigned char* data, int length) override;
  // Bytes of the object's serialised form.
  int GetSerializedSize(ISerializable& object);

private:
  int m_Count = 0;
};

class CArchiveCalculateCRC32 : public CArchive {
public:
  // Nothing to prepare beyond construction.
  void Create() {}
  std::uint32_t ProcessData(unsigned char* data, int length) override;
  // CRC-32 of the object's serialised form.
  std::uint32_t GetCRC32(ISerializable& object);

private:
  CIEEE8023CRC32 m_CRC;
};

class COutArchiveToBuffer : public CArchive {
public:
  std::uint32_t ProcessData(unsigned char* data, int length) override;
  std::uint32_t SerializeToBuffer(ISerializable& object, unsigned char* buffer, int size, int* written);
  std::uint32_t SerializePartiallyToBuffer(ISerializable& object, int offset, unsigned char* buffer, int size,
                                           int* written);

private:
  unsigned char* m_Target = nullptr;
  int m_Capacity = 0;
  int m_Written = 0;
  int m_Skip = 0;
};

class CInArchiveFromBuffer : public CArchive {
public:
  std::uint32_t ProcessData(unsigned char* data, int length) override;
  std::uint32_t DeserializeFromBuffer(ISerializable& object, unsigned char* buffer, int size);

private:
  unsigned char* m_Source = nullptr;
  int m_Size = 0;
  int m_Position = 0;
};

class CInArchiveFromByteArray : public CArchive {
public:
  std::uint32_t ProcessData(unsigned char* data, int length) override;
  std::uint32_t DeserializeFromArray(ISerializable& object, IArray<unsigned char>* array, int start);

private:
  IArray<unsigned char>* m_Array = nullptr;
  int m_Position = 0;
};

}  // namespace kx::oxa

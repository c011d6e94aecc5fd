// A small object with fields of every width and a framework buffer, read from random bytes through
// the buffer and the byte-array in-archives. Both must agree, and what was read must write back
// to the same bytes (a bool byte as 0 or 1) with the CRC of those bytes. The CRC of the whole input,
// in one block and in two, equals the bit-by-bit CRC (from 1024 bytes on the calculator joins four
// lanes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crc32_bitwise.hpp"
#include "fuzz_check.hpp"
#include "kx/oxa/archive.hpp"
#include "kx/oxa/buffer.hpp"
#include "kx/oxa/containers.hpp"
#include "kx/oxa/crc32.hpp"

namespace mixer_oxa_archive_fuzz {

namespace {

using namespace kx::oxa;
using kx::fuzz::check;

class CBytes : public CBuffer {
public:
  explicit CBytes(std::size_t size) : m_Bytes(size, 0x5A) {}
  unsigned char* GetBuffer() override { return m_Bytes.data(); }
  int GetSize() override { return static_cast<int>(m_Bytes.size()); }
  std::vector<unsigned char> m_Bytes;
};

struct Record : ISerializable {
  explicit Record(std::size_t bufferSize) : buffer(bufferSize) {}
  bool flag = false;
  unsigned char u8 = 0;
  char c8 = 0;
  unsigned short u16 = 0;
  short i16 = 0;
  unsigned int u32 = 0;
  int i32 = 0;
  unsigned long u64 = 0;
  long i64 = 0;
  float f32 = 0;
  double f64 = 0;
  CBytes buffer;
  std::uint32_t Serialize(CArchive& archive) override {
    std::uint32_t code = 0;
    (code = archive.Process(flag)) || (code = archive.Process(u8)) || (code = archive.Process(c8)) ||
        (code = archive.Process(u16)) || (code = archive.Process(i16)) || (code = archive.Process(u32)) ||
        (code = archive.Process(i32)) || (code = archive.Process(u64)) || (code = archive.Process(i64)) ||
        (code = archive.Process(f32)) || (code = archive.Process(f64)) || (code = archive.Process(buffer));
    return code;
  }
};

// The fields as bytes, to compare two records (floats by bit pattern).
std::vector<unsigned char> Image(Record& record) {
  std::vector<unsigned char> out(static_cast<std::size_t>(CArchive::GetSerializedSize(record)));
  int written = -1;
  check(CArchive::SerializeToBuffer(record, out.data(), static_cast<int>(out.size()), &written) == 0, "serialise");
  check(written == static_cast<int>(out.size()), "written count");
  return out;
}

class CInputArray : public IArray<unsigned char> {
public:
  CInputArray(const std::uint8_t* data, std::size_t size) : m_Data(data), m_Size(static_cast<int>(size)) {}
  unsigned char* GetPointer(int index) override { return const_cast<unsigned char*>(m_Data + index); }
  bool Get(int index, unsigned char& value) override {
    if (index < 0 || index >= m_Size) {
      return false;
    }
    value = m_Data[index];
    return true;
  }
  int GetSize() override { return m_Size; }

private:
  const std::uint8_t* m_Data;
  int m_Size;
};

}  // namespace

KX_FUZZ_TARGET(mixer_oxa_archive) {
  if (size < 1 || size > 4096) {
    return 0;
  }
  const std::uint32_t reference = kx::fuzz::crc32_bitwise(data, size);
  CIEEE8023CRC32 whole;
  whole.AppendBlock(data, static_cast<unsigned int>(size));
  check(whole.GetCRC() == reference, "CRC of a block against the bit-by-bit CRC");
  const std::size_t split = (std::size_t{data[0]} * 17) % (size + 1);
  CIEEE8023CRC32 parts;
  parts.AppendBlock(data, static_cast<unsigned int>(split));
  parts.AppendBlock(data + split, static_cast<unsigned int>(size - split));
  check(parts.GetCRC() == reference, "CRC of two blocks against the bit-by-bit CRC");

  // The first byte picks the buffer's size; the rest is the wire form.
  const std::size_t bufferSize = data[0] % 9;
  std::vector<unsigned char> wire(data + 1, data + size);

  Record fromBuffer(bufferSize);
  const std::uint32_t code =
      CArchive::DeserializeFromBuffer(fromBuffer, wire.data(), static_cast<int>(wire.size()));
  check(code == 0 || code == 4 || code == 5, "in-archive code");

  Record fromArray(bufferSize);
  CInputArray array(wire.data(), wire.size());
  const std::uint32_t arrayCode = CArchive::DeserializeFromArray(fromArray, &array);
  check(arrayCode == code, "both in-archives give the same code");
  if (code == 4) {
    // The byte array may have delivered a field's first bytes before it ran out; the buffer
    // archive copies nothing of that field. Fields before it agree.
    return 0;
  }
  check(Image(fromBuffer) == Image(fromArray), "both in-archives read the same fields");

  // A longer start index than the wire reads nothing.
  Record late(bufferSize);
  check(CArchive::DeserializeFromArray(late, &array, static_cast<int>(wire.size()) + 1) == 4, "start beyond the end");

  if (code != 0) {
    return 0;
  }
  const std::vector<unsigned char> image = Image(fromBuffer);
  check(image.size() <= wire.size(), "no more bytes than were read");
  check(image[0] == (wire[0] != 0 ? 1 : 0), "bool written as 0 or 1");
  check(std::memcmp(image.data() + 1, wire.data() + 1, image.size() - 1) == 0, "round trip");
  CIEEE8023CRC32 crc;
  crc.AppendBlock(image.data(), static_cast<unsigned int>(image.size()));
  check(CArchive::GetCRC32(fromBuffer) == crc.GetCRC(), "CRC of the serialised form");
  return 0;
}

}  // namespace mixer_oxa_archive_fuzz

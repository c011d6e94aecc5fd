/*
 * Gives the in- and out-streams typed Get and Put calls, each of which starts the stream and then
 * moves raw bytes or a serialisable object. It also converts result codes between streams and
 * archives, so an archive can read from or write to a stream.
 */
#include "kx/oxa/stream.hpp"

namespace kx::oxa {

std::uint32_t CInStream::Get(ISerializable& object) {
  StartReadStream();
  return GetObject(object);
}

std::uint32_t CInStream::Get(unsigned char* data, int length) {
  StartReadStream();
  return GetData(data, length);
}

std::uint32_t CInStream::Get(bool& value) {
  // The byte starts from the current value, so a read that leaves it untouched keeps the flag as
  // it was; any non-zero byte reads as true.
  unsigned char byte = value ? 1 : 0;
  const std::uint32_t code = Read(&byte, 1);
  value = byte != 0;
  return code;
}

std::uint32_t CInStream::Read(void* value, int length) {
  StartReadStream();
  return GetData(static_cast<unsigned char*>(value), length);
}

std::uint32_t COutStream::Put(ISerializable& object) {
  StartWriteStream();
  return PutObject(object);
}

std::uint32_t COutStream::Put(unsigned char* data, int length) {
  StartWriteStream();
  return PutData(data, length);
}

std::uint32_t COutStream::Put(bool value) {
  unsigned char byte = value ? 1 : 0;
  return Write(&byte, 1);
}

std::uint32_t COutStream::Write(void* value, int length) {
  StartWriteStream();
  return PutData(static_cast<unsigned char*>(value), length);
}

// Stream codes 2 to 6 become archive codes 7 to 11 by adding 5, and StreamCodeFromArchiveCode
// subtracts it again: 4 goes to 9 and back to 4. Stream code 1 and codes above 10 give FAILURE.
std::uint32_t ArchiveCodeFromStreamCode(std::uint32_t streamCode) {
  switch (streamCode) {
    case 0:
      return archive_code::SUCCESS;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return streamCode + 5;
    case 7:
      return archive_code::INPUT_ENDED;
    case 8:
      return archive_code::BUFFER_TOO_SMALL;
    case 9:
      return 12;
    case 10:
      return 13;
    default:
      return archive_code::FAILURE;
  }
}

// INPUT_ENDED and BUFFER_TOO_SMALL cannot equal 0 or 7 to 13, since duplicate case labels would
// not compile; any code not listed becomes stream code 11.
std::uint32_t StreamCodeFromArchiveCode(std::uint32_t archiveCode) {
  switch (archiveCode) {
    case 0:
      return 0;
    case archive_code::BUFFER_TOO_SMALL:
      return 8;
    case archive_code::INPUT_ENDED:
      return 7;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return archiveCode - 5;
    case 12:
      return 9;
    case 13:
      return 10;
    default:
      return 11;
  }
}

std::uint32_t CArchiveFromInStream::ProcessData(unsigned char* data, int length) {
  if (m_Stream == nullptr) {
    return archive_code::FAILURE;
  }
  return ArchiveCodeFromStreamCode(m_Stream->GetData(data, length));
}

std::uint32_t CArchiveToOutStream::ProcessData(unsigned char* data, int length) {
  if (m_Stream == nullptr) {
    return archive_code::FAILURE;
  }
  return ArchiveCodeFromStreamCode(m_Stream->PutData(data, length));
}

}  // namespace kx::oxa

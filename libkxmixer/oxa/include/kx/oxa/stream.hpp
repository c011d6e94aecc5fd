#pragma once

// Stream base classes, the archives that connect an object's Serialize to a stream, and the
// conversions between stream and archive result codes.

#include <cstdint>

#include "kx/oxa/archive.hpp"
#include "kx/oxa/buffer.hpp"

namespace kx::oxa {

class IInStream {
public:
  virtual ~IInStream() = default;
  // Resynchronises the input. Stream code.
  virtual std::uint32_t Sync() = 0;
  // Bytes available.
  virtual int GetCount() = 0;
  // Fills length bytes of data. Stream code.
  virtual std::uint32_t GetData(unsigned char* data, int length) = 0;
  // Reads one serialised object. Stream code.
  virtual std::uint32_t GetObject(ISerializable& object) = 0;
  // A read begins.
  virtual void StartReadStream() = 0;
};

class IOutStream {
public:
  virtual ~IOutStream() = default;
  // Sends what is buffered. Stream code.
  virtual std::uint32_t Flush() = 0;
  // Accepts length bytes of data. Stream code.
  virtual std::uint32_t PutData(unsigned char* data, int length) = 0;
  // Writes one serialised object. Stream code.
  virtual std::uint32_t PutObject(ISerializable& object) = 0;
  // A write begins.
  virtual void StartWriteStream() = 0;
};

// Typed reads: StartReadStream, then GetData (GetObject for an object) with the value's own
// bytes; the stream code of that call.
class CInStream : public IInStream {
public:
  ~CInStream() override {}
  void StartReadStream() override {}

  std::uint32_t Get(ISerializable& object);
  std::uint32_t Get(unsigned char* data, int length);
  // Any non-zero byte reads as true.
  std::uint32_t Get(bool& value);
  std::uint32_t Get(unsigned char& value) { return Read(&value, 1); }
  std::uint32_t Get(char& value) { return Read(&value, 1); }
  std::uint32_t Get(unsigned short& value) { return Read(&value, 2); }
  std::uint32_t Get(short& value) { return Read(&value, 2); }
  std::uint32_t Get(unsigned int& value) { return Read(&value, 4); }
  std::uint32_t Get(int& value) { return Read(&value, 4); }
  std::uint32_t Get(float& value) { return Read(&value, 4); }
  std::uint32_t Get(unsigned long& value) { return Read(&value, 8); }
  std::uint32_t Get(long& value) { return Read(&value, 8); }
  std::uint32_t Get(double& value) { return Read(&value, 8); }

private:
  std::uint32_t Read(void* value, int length);
};

// Typed writes: StartWriteStream, then PutData (PutObject for an object) with the value's own
// bytes; the stream code of that call.
class COutStream : public IOutStream {
public:
  ~COutStream() override {}
  void StartWriteStream() override {}

  std::uint32_t Put(ISerializable& object);
  std::uint32_t Put(unsigned char* data, int length);
  // Written as 0 or 1.
  std::uint32_t Put(bool value);
  std::uint32_t Put(unsigned char value) { return Write(&value, 1); }
  std::uint32_t Put(char value) { return Write(&value, 1); }
  std::uint32_t Put(unsigned short value) { return Write(&value, 2); }
  std::uint32_t Put(short value) { return Write(&value, 2); }
  std::uint32_t Put(unsigned int value) { return Write(&value, 4); }
  std::uint32_t Put(int value) { return Write(&value, 4); }
  std::uint32_t Put(float value) { return Write(&value, 4); }
  std::uint32_t Put(unsigned long value) { return Write(&value, 8); }
  std::uint32_t Put(long value) { return Write(&value, 8); }
  std::uint32_t Put(double value) { return Write(&value, 8); }

private:
  // value is the caller's copy of the field.
  std::uint32_t Write(void* value, int length);
};

// Base of the bidirectional communication streams.
class CIOStream : public CInStream, public COutStream {};

// Archive code for a stream code: 0→0, 1→1, 2..6→7..11, 7→4, 8→3, 9→12, 10→13, others→1.
std::uint32_t ArchiveCodeFromStreamCode(std::uint32_t streamCode);
// Stream code for an archive code: 0→0, 3→8, 4→7, 7..11→2..6, 12→9, 13→10, others→11.
std::uint32_t StreamCodeFromArchiveCode(std::uint32_t archiveCode);

// Reads the fields through the stream's GetData; archive code (1 before Create).
class CArchiveFromInStream : public CArchive {
public:
  void Create(CInStream* stream) { m_Stream = stream; }
  std::uint32_t ProcessData(unsigned char* data, int length) override;

private:
  CInStream* m_Stream = nullptr;
};

// Writes the fields through the stream's PutData; archive code (1 before Create).
class CArchiveToOutStream : public CArchive {
public:
  void Create(COutStream* stream) { m_Stream = stream; }
  std::uint32_t ProcessData(unsigned char* data, int length) override;

private:
  COutStream* m_Stream = nullptr;
};

}  // namespace kx::oxa

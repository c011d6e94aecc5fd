#pragma once

// Byte buffers and the pool that carves them from a memory pool.

#include <cstddef>
#include <cstdint>

#include "kx/oxa/archive.hpp"
#include "kx/oxa/containers.hpp"

namespace kx::oxa {

class IBuffer : public ISerializable {
public:
  // First byte.
  virtual unsigned char* GetBuffer() = 0;
  // Number of bytes.
  virtual int GetSize() = 0;
};

// Wire form: the size as a 32-bit little-endian int, then the bytes. Reading succeeds only into a
// buffer of exactly the size found (5 otherwise, before any byte is copied).
class CBuffer : public IBuffer {
public:
  ~CBuffer() override {}
  std::uint32_t Serialize(CArchive& archive) override;
};

class IBufferPool {
public:
  virtual ~IBufferPool() = default;
  // A buffer of size bytes, or null when no room is left.
  virtual IBuffer* Malloc(int size) = 0;
  // Gives the buffer's block back to the memory pool.
  virtual void Free(IBuffer* buffer) = 0;
  // Bytes managed.
  virtual int GetSize() = 0;
  // Bytes in use.
  virtual int GetOccupiedSpace() = 0;
};

class CBufferPool : public IBufferPool {
public:
  // A buffer built at the start of its memory-pool block, its bytes right behind it. Deleting it
  // runs its destructor, which gives the block back to its pool; the block never goes to the heap.
  class CPoolBuffer : public CBuffer {
  public:
    CPoolBuffer(unsigned char* data, int size, IBufferPool* owner) : m_Data(data), m_Size(size), m_Owner(owner) {}
    ~CPoolBuffer() override;
    CPoolBuffer(const CPoolBuffer&) = delete;
    CPoolBuffer& operator=(const CPoolBuffer&) = delete;

    unsigned char* GetBuffer() override { return m_Data; }
    int GetSize() override { return m_Size; }

    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void*) noexcept {}
    static void operator delete(void*, void*) noexcept {}

  private:
    unsigned char* m_Data;
    int m_Size;
    IBufferPool* m_Owner;
  };

  // 2 when pool is null, else 0.
  std::uint32_t Create(IMemoryPool* pool);
  // Null also before a successful Create.
  IBuffer* Malloc(int size) override;
  void Free(IBuffer* buffer) override;
  // 0 before a successful Create.
  int GetSize() override;
  int GetOccupiedSpace() override;

private:
  IMemoryPool* m_Pool = nullptr;
};

}  // namespace kx::oxa

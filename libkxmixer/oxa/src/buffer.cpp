/*
 * CBuffer serialises as an int size followed by its raw bytes. CBufferPool carves each buffer from
 * an IMemoryPool block, with the CPoolBuffer record at the block's start and the data straight
 * after it. Destroying the record gives the block back to its owning pool.
 */
#include "kx/oxa/buffer.hpp"

#include <limits>
#include <new>

#include "kx/oxa/platform.hpp"

namespace kx::oxa {

std::uint32_t CBuffer::Serialize(CArchive& archive) {
  int size = GetSize();
  const std::uint32_t code = archive.Process(size);
  if (code != archive_code::SUCCESS) {
    return code;
  }
  // A reading archive has put the size found in the input into size: the bytes are read only
  // into a buffer of exactly that size.
  if (size != GetSize()) {
    return archive_code::INVALID_CONTENT;
  }
  return archive.ProcessData(GetBuffer(), size);
}

CBufferPool::CPoolBuffer::~CPoolBuffer() {
  if (m_Owner != nullptr) {
    m_Owner->Free(this);
  }
}

std::uint32_t CBufferPool::Create(IMemoryPool* pool) {
  if (pool == nullptr) {
    return platform_code::NULL_ARGUMENT;
  }
  m_Pool = pool;
  return platform_code::SUCCESS;
}

IBuffer* CBufferPool::Malloc(int size) {
  constexpr int RECORD = static_cast<int>(sizeof(CPoolBuffer));
  // The upper bound keeps size + RECORD within int.
  if (m_Pool == nullptr || size < 0 || size > std::numeric_limits<int>::max() - RECORD) {
    return nullptr;
  }
  // Example: size 100 asks the pool for 100 + sizeof(CPoolBuffer) bytes.
  void* block = m_Pool->Malloc(size + RECORD);
  if (block == nullptr) {
    return nullptr;
  }
  unsigned char* data = static_cast<unsigned char*>(block) + RECORD;
  // The record is built in place at the block start, so the block freed later is the one it sits
  // in.
  return new (block) CPoolBuffer(data, size, this);
}

void CBufferPool::Free(IBuffer* buffer) {
  if (m_Pool != nullptr) {
    m_Pool->Free(buffer);
  }
}

int CBufferPool::GetSize() { return m_Pool == nullptr ? 0 : m_Pool->GetSize(); }

int CBufferPool::GetOccupiedSpace() { return m_Pool == nullptr ? 0 : m_Pool->GetOccupiedSpace(); }

}  // namespace kx::oxa

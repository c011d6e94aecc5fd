/*
 * Implements the queue and factory on standard library threading. A queue is a ring of fixed-size
 * slots in caller storage, guarded by a mutex, with one semaphore counting free slots and one
 * counting filled ones. A put takes a free-slot count, copies the element in and raises the filled
 * count, and a get does the reverse. The factory returns null when allocation fails or when a
 * mutex's or queue's Create fails.
 */
#include "kx/oxa/os.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "kx/oxa/framework.hpp"

namespace kx::oxa {

CStdLibQueue::~CStdLibQueue() {
  delete m_Filled;
  delete m_Free;
  delete m_Mutex;
}

// Capacity counts whole elements: 64 bytes of 8-byte elements give 8 slots, and 70 bytes would
// give 8 as well; the free-slot semaphore is then raised once per slot.
std::uint32_t CStdLibQueue::Create(void* storage, unsigned int storageSize, unsigned int elementSize) {
  IOperatingSystem* os = FrameworkOperatingSystem();
  IOSFactory* factory = os == nullptr ? nullptr : os->GetOSFactory();
  if (factory == nullptr) {
    return platform_code::QUEUE_SEMAPHORE_FAILED;
  }
  m_Filled = factory->CreateSemaphore();
  m_Free = factory->CreateSemaphore();
  if (m_Filled == nullptr || m_Free == nullptr) {
    return platform_code::QUEUE_SEMAPHORE_FAILED;
  }
  m_Mutex = factory->CreateMutex();
  if (m_Mutex == nullptr) {
    return platform_code::QUEUE_MUTEX_FAILED;
  }
  // A zero element size would divide by zero, so it is treated as no capacity.
  const unsigned int capacity = elementSize == 0 ? 0 : storageSize / elementSize;
  m_Storage = static_cast<unsigned char*>(storage);
  m_ElementSize = static_cast<int>(elementSize);
  m_ReadIndex = m_WriteIndex = m_Count = 0;
  // A capacity beyond the int range cannot be held by the int indexes, so it is refused like an
  // empty one, and m_Capacity 0 then makes every put and get fail.
  if (capacity == 0 || storage == nullptr ||
      capacity > static_cast<unsigned int>(std::numeric_limits<int>::max())) {
    m_Capacity = 0;
    return platform_code::QUEUE_WAIT_FAILED;
  }
  m_Capacity = static_cast<int>(capacity);
  for (int slot = 0; slot < m_Capacity; ++slot) {
    if (m_Free->Increase() != platform_code::SUCCESS) {
      return platform_code::FAILURE;
    }
  }
  return platform_code::SUCCESS;
}

std::uint32_t CStdLibQueue::Store(std::uint32_t waited, const void* element) {
  if (waited != platform_code::SUCCESS) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  // The semaphore wait happens before this lock, so a blocked put never holds the mutex that a get
  // needs to free a slot.
  CScopedLock lock(m_Mutex);
  if (m_Count == m_Capacity) {
    return platform_code::QUEUE_FULL;
  }
  std::memcpy(m_Storage + static_cast<std::size_t>(m_WriteIndex) * m_ElementSize, element,
              static_cast<std::size_t>(m_ElementSize));
  ++m_Count;
  // Indexes wrap modulo capacity: with 8 slots the write index runs 6, 7, 0.
  m_WriteIndex = (m_WriteIndex + 1) % m_Capacity;
  return m_Filled->Increase() == platform_code::SUCCESS ? platform_code::SUCCESS : platform_code::QUEUE_WAIT_FAILED;
}

// Mirrors Store: the slot is copied out under the lock, and raising the free-slot count afterwards
// wakes a waiting put.
std::uint32_t CStdLibQueue::Fetch(std::uint32_t waited, void* destination) {
  if (waited != platform_code::SUCCESS) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  CScopedLock lock(m_Mutex);
  if (m_Count == 0) {
    return platform_code::QUEUE_EMPTY;
  }
  std::memcpy(destination, m_Storage + static_cast<std::size_t>(m_ReadIndex) * m_ElementSize,
              static_cast<std::size_t>(m_ElementSize));
  --m_Count;
  m_ReadIndex = (m_ReadIndex + 1) % m_Capacity;
  return m_Free->Increase() == platform_code::SUCCESS ? platform_code::SUCCESS : platform_code::QUEUE_WAIT_FAILED;
}

// A queue whose Create failed has no capacity: its free-slot semaphore never counts a slot, and
// nothing is stored, so every wait fails or reports 25 before the storage is touched.
std::uint32_t CStdLibQueue::PutObject(void* element) {
  if (m_Capacity == 0) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  return Store(m_Free->Decrease(), element);
}

std::uint32_t CStdLibQueue::TryPutObject(void* element) {
  if (m_Capacity == 0) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  return Store(m_Free->TryDecrease(), element);
}

std::uint32_t CStdLibQueue::TimedPutObject(void* element, unsigned int milliseconds) {
  if (m_Capacity == 0) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  return Store(m_Free->TimedDecrease(milliseconds), element);
}

// The interrupt-context put is the same non-blocking try.
std::uint32_t CStdLibQueue::ISR_TryPutObject(void* element) { return TryPutObject(element); }

std::uint32_t CStdLibQueue::GetObject(void* destination) {
  if (m_Capacity == 0) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  return Fetch(m_Filled->Decrease(), destination);
}

std::uint32_t CStdLibQueue::TryGetObject(void* destination) {
  if (m_Capacity == 0) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  return Fetch(m_Filled->TryDecrease(), destination);
}

std::uint32_t CStdLibQueue::TimedGetObject(void* destination, unsigned int milliseconds) {
  if (m_Capacity == 0) {
    return platform_code::QUEUE_WAIT_FAILED;
  }
  return Fetch(m_Filled->TimedDecrease(milliseconds), destination);
}

IMutex* CStdLibFactory::CreateMutex() {
  // nothrow new yields null when allocation fails, and that null is returned as is; a mutex whose
  // Create fails is deleted.
  auto* mutex = new (std::nothrow) CStdLibMutex();
  if (mutex != nullptr && mutex->Create() != platform_code::SUCCESS) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

ISemaphore* CStdLibFactory::CreateSemaphore() { return new (std::nothrow) CStdLibSemaphore(); }

IQueue* CStdLibFactory::CreateQueue(unsigned char* buffer, unsigned int bufferSize, unsigned int elementSize) {
  auto* queue = new (std::nothrow) CStdLibQueue();
  // A queue whose Create fails is deleted, and its destructor deletes the semaphores and mutex it
  // holds.
  if (queue != nullptr && queue->Create(buffer, bufferSize, elementSize) != platform_code::SUCCESS) {
    delete queue;
    return nullptr;
  }
  return queue;
}

IQueue* CStdLibFactory::CreateQueue(unsigned int elementCount, unsigned int elementSize) {
  auto* queue = new (std::nothrow) CStdLibQueue();
  if (queue != nullptr && queue->Create(elementCount, elementSize) != platform_code::SUCCESS) {
    delete queue;
    return nullptr;
  }
  return queue;
}

ITimer* CStdLibFactory::CreateTimer(unsigned short, unsigned int, TIMER_MODE) {
  return new (std::nothrow) CStdLibTimer();
}

ITimer* CStdLibFactory::CreateTimer(std::function<void()>, TIMER_MODE) { return new (std::nothrow) CStdLibTimer(); }

void* CStdLibFactory::CreateThread(unsigned char, unsigned int, char*) { return nullptr; }

}  // namespace kx::oxa

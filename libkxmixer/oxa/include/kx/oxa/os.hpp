#pragma once

// Queue, factory and operating-system object on the host's thread library. The framework starts
// no threads and runs no timers here: timers and tasks succeed without effect or report 10.

#include <cstdint>
#include <functional>

#include "kx/oxa/platform.hpp"
#include "kx/oxa/sync.hpp"

namespace kx::oxa {

// Bounded FIFO of fixed-size elements copied into storage the creator provides (not owned).
// Producers wait for room and consumers for elements before the index lock is taken.
class CStdLibQueue : public IQueue {
public:
  CStdLibQueue() = default;
  ~CStdLibQueue() override;
  CStdLibQueue(const CStdLibQueue&) = delete;
  CStdLibQueue& operator=(const CStdLibQueue&) = delete;

  // Capacity storageSize / elementSize, primitives from the framework's factory. 30 semaphore or
  // no factory, 31 mutex, 25 capacity 0 or no storage, 1 the free-slot fill was refused, else 0.
  std::uint32_t Create(void* storage, unsigned int storageSize, unsigned int elementSize);
  // 25: a queue without caller storage is not available here.
  std::uint32_t Create(unsigned int, unsigned int) { return platform_code::QUEUE_WAIT_FAILED; }

  // All return 25 on a queue that was never created successfully.
  std::uint32_t PutObject(void* element) override;
  std::uint32_t TryPutObject(void* element) override;
  std::uint32_t TimedPutObject(void* element, unsigned int milliseconds) override;
  std::uint32_t ISR_TryPutObject(void* element) override;
  std::uint32_t GetObject(void* destination) override;
  std::uint32_t TryGetObject(void* destination) override;
  std::uint32_t TimedGetObject(void* destination, unsigned int milliseconds) override;

private:
  // After the wait's code: stores or fetches one element under the mutex.
  std::uint32_t Store(std::uint32_t waited, const void* element);
  std::uint32_t Fetch(std::uint32_t waited, void* destination);

  ISemaphore* m_Filled = nullptr;
  ISemaphore* m_Free = nullptr;
  IMutex* m_Mutex = nullptr;
  unsigned char* m_Storage = nullptr;
  int m_ReadIndex = 0;
  int m_WriteIndex = 0;
  int m_ElementSize = 0;
  int m_Count = 0;
  int m_Capacity = 0;
};

// Does nothing; every operation returns 0 (GetTimeout 0).
class CStdLibTimer : public ITimer {
public:
  std::uint32_t Start(unsigned int) override { return platform_code::SUCCESS; }
  std::uint32_t Restart() override { return platform_code::SUCCESS; }
  std::uint32_t Stop() override { return platform_code::SUCCESS; }
  unsigned int GetTimeout() override { return 0; }
  std::uint32_t ISR_Start(unsigned int) override { return platform_code::SUCCESS; }
  std::uint32_t ISR_Stop() override { return platform_code::SUCCESS; }
};

// Base of the application's tasks; nothing is started on this platform.
class CStdLibTask : public ITask {
public:
  // 10: tasks are not available here.
  std::uint32_t Create(unsigned char, unsigned int, const char*) { return platform_code::NOT_AVAILABLE; }
  std::uint32_t Start() override { return platform_code::SUCCESS; }
  std::uint32_t Stop() override { return platform_code::NOT_AVAILABLE; }
  IEventSystem* GetEventSystem() override { return nullptr; }
  unsigned int GetTaskSlotNumber() override { return 0xFFFFFFFFu; }
  const char* GetTaskName() override { return ""; }
};

class CStdLibFactory : public IOSFactory {
public:
  std::uint32_t Create() { return platform_code::SUCCESS; }
  IMutex* CreateMutex() override;
  ISemaphore* CreateSemaphore() override;
  IQueue* CreateQueue(unsigned char* buffer, unsigned int bufferSize, unsigned int elementSize) override;
  // Always null.
  IQueue* CreateQueue(unsigned int elementCount, unsigned int elementSize) override;
  // A timer that does nothing; the callback is never called.
  ITimer* CreateTimer(unsigned short id, unsigned int period, TIMER_MODE mode) override;
  ITimer* CreateTimer(std::function<void()> callback, TIMER_MODE mode) override;
  // Always null: no thread is created.
  void* CreateThread(unsigned char priority, unsigned int stackSize, char* name) override;
};

class CStdLibOperatingSystem : public IOperatingSystem {
public:
  // The system tick reads clock when given, else the host's clocks.
  explicit CStdLibOperatingSystem(IHostClock* clock = nullptr) : m_SystemTick(clock) {}

  std::uint32_t Create() { return platform_code::SUCCESS; }
  IOSFactory* GetOSFactory() override { return &m_Factory; }
  ISystemTick* GetSystemTick() override { return &m_SystemTick; }
  // 10 at once: sleeping is not available here.
  std::uint32_t SleepMs(unsigned int) override { return platform_code::NOT_AVAILABLE; }
  ITask* GetTask(unsigned int) override { return nullptr; }
  unsigned int GetCurrentTaskSlotNumber() override { return 0xFFFFFFFFu; }
  std::uint32_t Execute() override { return platform_code::SUCCESS; }

private:
  CStdLibFactory m_Factory;
  CStdLibSystemTick m_SystemTick;
};

}  // namespace kx::oxa

#pragma once

// Synchronisation and timing primitives on the host's thread library. Failures of the host's own
// primitives are raised as std::system_error; everything else is a platform code.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kx/oxa/platform.hpp"

namespace kx::oxa {

// Recursive mutex with timed locking on the monotonic clock; every successful lock needs its own
// unlock.
class CStdLibMutex : public IMutex {
public:
  // 0: construction already made the mutex.
  std::uint32_t Create() { return platform_code::SUCCESS; }
  std::uint32_t Lock() override;
  std::uint32_t TimedLock(unsigned int milliseconds) override;
  std::uint32_t TryLock() override;
  std::uint32_t Unlock() override;

private:
  std::recursive_timed_mutex m_Mutex;
};

// Counting semaphore (up to 4294967295); each increase wakes one waiter. Timed waits use the
// monotonic clock.
class CStdLibSemaphore : public ISemaphore {
public:
  // Count 0 unless given.
  explicit CStdLibSemaphore(std::uint32_t count = 0) : m_Count(count) {}

  std::uint32_t Decrease() override;
  std::uint32_t TimedDecrease(unsigned int milliseconds) override;
  std::uint32_t TryDecrease() override;
  std::uint32_t Increase() override;
  std::uint32_t ISR_Increase() override;

private:
  std::uint32_t m_Count;
  std::mutex m_Mutex;
  std::condition_variable m_Condition;
};

// The host clock the system tick reads, replaceable for tests. WallMs is the real-time clock
// (which a date setting or a time sync may step), SteadyMs the monotonic clock.
class IHostClock {
public:
  virtual ~IHostClock() = default;
  virtual std::uint64_t SteadyMs() = 0;
  virtual std::uint64_t WallMs() = 0;
};

// Milliseconds of the monotonic clock: a step of the system's date neither cuts nor stretches the
// time-outs measured with it.
class CStdLibSystemTick : public ISystemTick {
public:
  // The host's clocks unless clock is given (it must outlive the tick).
  explicit CStdLibSystemTick(IHostClock* clock = nullptr);

  std::uint64_t GetSysTicksMs() override;
  std::uint64_t MaxSysTickMs() override;
  std::uint64_t GetTimeDiffBetTimestamps_ms(const std::uint64_t& first, const std::uint64_t& second) override;
  // 0; the argument is not used.
  std::uint32_t Create(unsigned int) { return platform_code::SUCCESS; }

private:
  IHostClock* m_Clock;
};

// Holds one mutex from Lock to the end of its scope.
class CScopedLock {
public:
  explicit CScopedLock(IMutex* mutex);
  virtual ~CScopedLock();
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

  // 1 null mutex, 2 already holding one, 3 the mutex's Lock failed (nothing held), else 0.
  std::uint32_t Lock(IMutex* mutex);

private:
  IMutex* m_Mutex = nullptr;
};

// Time left of a time-out on the framework's system tick; 0xFFFFFFFF is no time-out.
class CTimeoutMonitor {
public:
  static constexpr unsigned int INFINITE_TIMEOUT = 0xFFFFFFFFu;

  virtual ~CTimeoutMonitor() = default;
  // Binds to the system tick of the framework's operating system (CFramework::Create first).
  void Create();
  // Starts a time-out of timeout milliseconds now.
  void Start(unsigned int timeout);
  // Milliseconds left, 0 once expired (also when unbound or never started).
  unsigned int GetTimeLeft();
  // The smaller of the time left and limit; limit without a time-out.
  unsigned int GetMinTimeLeft(unsigned int limit);

private:
  // Milliseconds since Start; false when there is no tick to read.
  bool Elapsed(std::uint64_t& elapsed);

  unsigned int m_Timeout = 0;
  std::uint64_t m_Start = 0;
  ISystemTick* m_Tick = nullptr;
};

}  // namespace kx::oxa

/*
 * Provides host versions of mutex, semaphore, system tick, scoped lock and timeout monitor on the
 * standard library's clocks. The semaphore is a count guarded by a mutex and a condition variable.
 * CTimeoutMonitor reads the system tick of the framework's operating system and turns a start time
 * and a timeout into the time left.
 */
#include "kx/oxa/sync.hpp"

#include <chrono>

#include "kx/oxa/framework.hpp"

namespace kx::oxa {

namespace {

std::chrono::steady_clock::time_point DeadlineIn(unsigned int milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

template <typename Clock>
std::uint64_t MillisecondsOf() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

class CHostClock : public IHostClock {
public:
  std::uint64_t SteadyMs() override { return MillisecondsOf<std::chrono::steady_clock>(); }
  std::uint64_t WallMs() override { return MillisecondsOf<std::chrono::system_clock>(); }
};

CHostClock HOST_CLOCK;

}  // namespace

std::uint32_t CStdLibMutex::Lock() {
  m_Mutex.lock();
  return platform_code::SUCCESS;
}

std::uint32_t CStdLibMutex::TimedLock(unsigned int milliseconds) {
  // A free mutex is taken without a deadline (this also keeps uncontended timed locks visible to
  // the thread sanitizer, which does not see locks taken with a clock).
  if (m_Mutex.try_lock()) {
    return platform_code::SUCCESS;
  }
  return m_Mutex.try_lock_until(DeadlineIn(milliseconds)) ? platform_code::SUCCESS
                                                           : platform_code::MUTEX_NOT_OBTAINED;
}

std::uint32_t CStdLibMutex::TryLock() {
  return m_Mutex.try_lock() ? platform_code::SUCCESS : platform_code::MUTEX_NOT_OBTAINED;
}

std::uint32_t CStdLibMutex::Unlock() {
  m_Mutex.unlock();
  return platform_code::SUCCESS;
}

std::uint32_t CStdLibSemaphore::Decrease() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // The predicate form rechecks the count after each wakeup, so a spurious wakeup never takes a
  // count that is not there.
  m_Condition.wait(lock, [this] { return m_Count > 0; });
  --m_Count;
  return platform_code::SUCCESS;
}

std::uint32_t CStdLibSemaphore::TimedDecrease(unsigned int milliseconds) {
  const auto deadline = DeadlineIn(milliseconds);
  std::unique_lock<std::mutex> lock(m_Mutex);
  // With a predicate, wait_until returns false only when the deadline passed while the count was
  // still 0.
  if (!m_Condition.wait_until(lock, deadline, [this] { return m_Count > 0; })) {
    return platform_code::SEMAPHORE_NOT_OBTAINED;
  }
  --m_Count;
  return platform_code::SUCCESS;
}

std::uint32_t CStdLibSemaphore::TryDecrease() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_Count == 0) {
    return platform_code::SEMAPHORE_NOT_OBTAINED;
  }
  --m_Count;
  return platform_code::SUCCESS;
}

std::uint32_t CStdLibSemaphore::Increase() { return ISR_Increase(); }

std::uint32_t CStdLibSemaphore::ISR_Increase() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The count stops at the largest 32-bit value instead of wrapping to 0.
    if (m_Count == 0xFFFFFFFFu) {
      return platform_code::SEMAPHORE_AT_MAXIMUM;
    }
    ++m_Count;
  }
  // Notifying after the lock is released lets the woken waiter take the mutex at once.
  m_Condition.notify_one();
  return platform_code::SUCCESS;
}

CStdLibSystemTick::CStdLibSystemTick(IHostClock* clock) : m_Clock(clock != nullptr ? clock : &HOST_CLOCK) {}

std::uint64_t CStdLibSystemTick::GetSysTicksMs() { return m_Clock->SteadyMs(); }

std::uint64_t CStdLibSystemTick::MaxSysTickMs() { return 0xFFFFFFFFFFFFFFFFull; }

std::uint64_t CStdLibSystemTick::GetTimeDiffBetTimestamps_ms(const std::uint64_t& first, const std::uint64_t& second) {
  // This handles one wrap of the tick. With maximum M, first = M - 1 and second = 2 give 1 + 2 + 1
  // = 4 ticks.
  if (first <= second) {
    return second - first;
  }
  return (MaxSysTickMs() - first) + second + 1;
}

// The result of Lock is dropped; the destructor unlocks only a mutex that Lock stored.
CScopedLock::CScopedLock(IMutex* mutex) { (void)Lock(mutex); }

CScopedLock::~CScopedLock() {
  if (m_Mutex != nullptr) {
    try {
      (void)m_Mutex->Unlock();
    } catch (...) {
      // A destructor never throws; the host mutex reports no error on an owned unlock.
    }
  }
}

// A second Lock on the same object is refused while a mutex is held.
std::uint32_t CScopedLock::Lock(IMutex* mutex) {
  if (mutex == nullptr) {
    return platform_code::FAILURE;
  }
  if (m_Mutex != nullptr) {
    return platform_code::NULL_ARGUMENT;
  }
  if (mutex->Lock() != platform_code::SUCCESS) {
    return platform_code::ALREADY_PRESENT;
  }
  m_Mutex = mutex;
  return platform_code::SUCCESS;
}

void CTimeoutMonitor::Create() {
  IOperatingSystem* os = FrameworkOperatingSystem();
  // Without an operating system or tick, Elapsed fails and every finite timeout reads as no time
  // left.
  m_Tick = os == nullptr ? nullptr : os->GetSystemTick();
}

void CTimeoutMonitor::Start(unsigned int timeout) {
  m_Timeout = timeout;
  m_Start = m_Tick == nullptr ? 0 : m_Tick->GetSysTicksMs();
}

bool CTimeoutMonitor::Elapsed(std::uint64_t& elapsed) {
  if (m_Tick == nullptr) {
    return false;
  }
  elapsed = m_Tick->GetSysTicksMs() - m_Start;
  return true;
}

// A 500 ms timeout started 120 ms ago leaves 380; once the elapsed time reaches 500, the result is
// 0.
unsigned int CTimeoutMonitor::GetTimeLeft() {
  if (m_Timeout == INFINITE_TIMEOUT) {
    return INFINITE_TIMEOUT;
  }
  std::uint64_t elapsed = 0;
  if (!Elapsed(elapsed) || elapsed >= m_Timeout) {
    return 0;
  }
  return m_Timeout - static_cast<unsigned int>(elapsed);
}

// The limit caps the time left: 380 left with a limit of 200 gives 200, and an infinite monitor
// gives the limit itself.
unsigned int CTimeoutMonitor::GetMinTimeLeft(unsigned int limit) {
  if (m_Timeout == INFINITE_TIMEOUT) {
    return limit;
  }
  const unsigned int left = GetTimeLeft();
  return left < limit ? left : limit;
}

}  // namespace kx::oxa

// Framework object, mutex, semaphore, scoped lock, system tick, time-out monitor, queue, factory,
// device registry, peripherals and interrupt vector table on the host's thread library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "kx/oxa/device.hpp"
#include "kx/oxa/framework.hpp"
#include "kx/oxa/os.hpp"
#include "kx/oxa/sync.hpp"

namespace {

using namespace kx::oxa;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous upper bounds for a loaded machine; lower bounds are exact.
constexpr auto LATE = std::chrono::seconds(5);

// Leaves the framework empty, as at program start.
void ResetFramework() { CSingletonTemplate<CFramework>::m_Instance = CFramework(); }

// The destructor puts the singleton back to an empty framework, so a test that creates the
// framework itself leaves it empty for later tests, even when an ASSERT returns early.
struct FrameworkResetAtEnd {
  ~FrameworkResetAtEnd() { ResetFramework(); }
};

// Runs f on a separate thread and waits for its code. The mutexes here are recursive, so a TryLock
// from the owning thread would succeed; only another thread sees 15. std::launch::async forces a
// new thread rather than deferred execution on the caller.
template <typename F>
std::uint32_t OnOtherThread(F f) {
  return std::async(std::launch::async, f).get();
}

// A framework created over the standard-thread operating system and device.
class OxaPlatform : public ::testing::Test {
protected:
  // The framework keeps the addresses of os and device. Both members live until TearDown resets
  // the framework, so every TEST_F body can rely on a created framework.
  void SetUp() override { ASSERT_EQ(CSingletonTemplate<CFramework>::m_Instance.Create(&os, &device), 0u); }
  void TearDown() override { ResetFramework(); }
  CStdLibOperatingSystem os;
  CStdLibDevice device;
};

TEST(OxaFramework, CreateNeedsBothObjectsAndTheBanner) {
  FrameworkResetAtEnd reset;
  CFramework& framework = CSingletonTemplate<CFramework>::m_Instance;
  CStdLibOperatingSystem os;
  CStdLibDevice device;
  // A null operating system or device is refused with 5, and the refused calls leave both getters
  // null.
  EXPECT_EQ(framework.Create(nullptr, &device), 5u);
  EXPECT_EQ(framework.Create(&os, nullptr), 5u);
  EXPECT_EQ(framework.GetOperatingSystem(), nullptr);
  EXPECT_EQ(framework.GetDevice(), nullptr);
  ASSERT_EQ(framework.Create(&os, &device), 0u);
  EXPECT_EQ(framework.GetOperatingSystem(), &os);
  EXPECT_EQ(framework.GetDevice(), &device);

  unsigned int first = 0;
  unsigned int second = 0;
  // With the plain device the stack check answers 5. The device below, whose GetCPU returns a
  // processor, makes it 0 and sets both outputs to 1.
  EXPECT_EQ(framework.CheckMainStack(first, second), 5u);

  const CFrameworkVersion* version = framework.GetVersion();
  EXPECT_EQ(version->m_Version, 4u);
  EXPECT_EQ(version->m_Major + version->m_Minor + version->m_Build, 0u);
  const std::string banner = version->m_Banner;
  // 132 characters are four lines of 32 characters, each ended by a newline at 32, 65, 98 and 131,
  // that is line * 33 + 32.
  ASSERT_EQ(banner.size(), 132u);
  for (std::size_t line = 0; line < 4; ++line) {
    EXPECT_EQ(banner.find('\n', line * 33), line * 33 + 32);
  }
  // The comparator accepts only the exact banner. One character short, one newline extra or null
  // all compare false.
  CFramework::CComparator comparator;
  EXPECT_TRUE(comparator.Compare(banner.c_str()));
  EXPECT_FALSE(comparator.Compare(banner.substr(0, 131).c_str()));
  EXPECT_FALSE(comparator.Compare((banner + "\n").c_str()));
  EXPECT_FALSE(comparator.Compare(nullptr));

  // A processor decides the stack check.
  struct Device : CStdLibDevice {
    CStdLibCPU cpu;
    ICPU* GetCPU() override { return &cpu; }
  } withCpu;
  // Create may run again on the same framework and swaps in the new device.
  ASSERT_EQ(framework.Create(&os, &withCpu), 0u);
  EXPECT_EQ(framework.CheckMainStack(first, second), 0u);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
}

// The first Lock and the owner's TryLock both count. After one Unlock another thread still gets
// 15, and only after the second Unlock does its TryLock return 0.
TEST(OxaMutex, RecursiveOwnerNeedsAnUnlockPerLock) {
  CStdLibMutex mutex;
  ASSERT_EQ(mutex.Create(), 0u);
  ASSERT_EQ(mutex.Lock(), 0u);
  ASSERT_EQ(mutex.TryLock(), 0u);  // the owner again
  EXPECT_EQ(OnOtherThread([&] { return mutex.TryLock(); }), 15u);
  mutex.Unlock();
  EXPECT_EQ(OnOtherThread([&] { return mutex.TryLock(); }), 15u);
  mutex.Unlock();
  EXPECT_EQ(OnOtherThread([&] {
              const std::uint32_t code = mutex.TryLock();
              if (code == 0) {
                // The worker releases its own lock, so the mutex is free again when the test ends.
                mutex.Unlock();
              }
              return code;
            }),
            0u);
}

TEST(OxaMutex, TimedLockGivesUpAtItsDeadline) {
  CStdLibMutex mutex;
  ASSERT_EQ(mutex.Lock(), 0u);
  const auto start = Clock::now();
  // Another thread's TimedLock(50) returns 15 only after at least 50 ms. Once the owner unlocks,
  // TimedLock(0) succeeds at once.
  EXPECT_EQ(OnOtherThread([&] { return mutex.TimedLock(50); }), 15u);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(50));
  EXPECT_LT(waited, LATE);
  mutex.Unlock();
  EXPECT_EQ(mutex.TimedLock(0), 0u);
  mutex.Unlock();
}

TEST(OxaSemaphore, TryTimedAndWokenDecrease) {
  CStdLibSemaphore semaphore;
  // A default semaphore starts at 0. TryDecrease gives 22 until one Increase, and that one
  // Increase allows exactly one decrease.
  EXPECT_EQ(semaphore.TryDecrease(), 22u);
  EXPECT_EQ(semaphore.Increase(), 0u);
  EXPECT_EQ(semaphore.TryDecrease(), 0u);
  EXPECT_EQ(semaphore.TryDecrease(), 22u);

  auto start = Clock::now();
  // On a zero count the timed wait returns 22, and not before its 100 ms have passed.
  EXPECT_EQ(semaphore.TimedDecrease(100), 22u);
  EXPECT_GE(Clock::now() - start, milliseconds(100));

  // A waiter with a long time-out returns 0 as soon as another thread increases.
  std::atomic<bool> waiting{false};
  start = Clock::now();
  auto waiter = std::async(std::launch::async, [&] {
    // The flag is set just before the wait. If Increase runs before the waiter blocks,
    // TimedDecrease finds a count of 1 and still returns 0, so the test holds in either order.
    waiting = true;
    return semaphore.TimedDecrease(20000);
  });
  while (!waiting) {
    std::this_thread::yield();
  }
  EXPECT_EQ(semaphore.Increase(), 0u);
  EXPECT_EQ(waiter.get(), 0u);
  EXPECT_LT(Clock::now() - start, LATE);
  // The woken waiter took the single increase, so the count is back to 0.
  EXPECT_EQ(semaphore.TryDecrease(), 22u);
}

TEST(OxaSemaphore, CountStopsAtItsMaximum) {
  // Starting at 0xFFFFFFFE, one increase reaches 0xFFFFFFFF. Further increases from either the ISR
  // or the task side return 21, and one TryDecrease makes room for exactly one more.
  CStdLibSemaphore semaphore(0xFFFFFFFEu);
  EXPECT_EQ(semaphore.ISR_Increase(), 0u);
  EXPECT_EQ(semaphore.ISR_Increase(), 21u);
  EXPECT_EQ(semaphore.Increase(), 21u);
  EXPECT_EQ(semaphore.TryDecrease(), 0u);
  EXPECT_EQ(semaphore.Increase(), 0u);
}

TEST(OxaScopedLock, HoldsOneMutexToTheEndOfItsScope) {
  CStdLibMutex mutex;
  CStdLibMutex other;
  {
    // The scoped lock holds mutex from construction. Asking it to lock other meanwhile returns 2,
    // and asking for null returns 1. Leaving the scope releases mutex, and other was never taken,
    // so both TryLocks afterwards give 0.
    CScopedLock lock(&mutex);
    EXPECT_EQ(OnOtherThread([&] { return mutex.TryLock(); }), 15u);
    EXPECT_EQ(lock.Lock(&other), 2u);
    EXPECT_EQ(lock.Lock(nullptr), 1u);
  }
  EXPECT_EQ(OnOtherThread([&] {
              const std::uint32_t code = mutex.TryLock();
              mutex.Unlock();
              return code;
            }),
            0u);
  EXPECT_EQ(OnOtherThread([&] {
              const std::uint32_t code = other.TryLock();
              other.Unlock();
              return code;
            }),
            0u);

  // Fails every lock with 15 and counts Unlock calls.
  struct Refusing : IMutex {
    std::uint32_t Lock() override { return 15; }
    std::uint32_t TimedLock(unsigned int) override { return 15; }
    std::uint32_t TryLock() override { return 15; }
    std::uint32_t Unlock() override {
      ++unlocks;
      return 0;
    }
    int unlocks = 0;
  } refusing;
  {
    CScopedLock lock(nullptr);
    // A lock built over null that then fails to take a mutex returns 3. Its destructor must not
    // unlock what it never held, which is checked by unlocks staying 0.
    EXPECT_EQ(lock.Lock(&refusing), 3u);
  }
  EXPECT_EQ(refusing.unlocks, 0);
}

TEST(OxaSystemTick, DifferenceAcrossTheWrap) {
  CStdLibSystemTick tick;
  EXPECT_EQ(tick.MaxSysTickMs(), 18446744073709551615ull);
  // Rows are start, end and expected difference, counted modulo 2^64. From 18446744073709551610 it
  // is 5 steps to the maximum, 1 to 0 and 4 more to 4, giving 10.
  const std::uint64_t cases[][3] = {
      {10, 25, 15}, {25, 25, 0}, {18446744073709551610ull, 4, 10}, {18446744073709551615ull, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(tick.GetTimeDiffBetTimestamps_ms(c[0], c[1]), c[2]);
  }
}

// Host clocks under the test's control.
struct CFakeClock : IHostClock {
  // The test sets both readings directly, so the monitor sees exactly the time the test chooses.
  std::uint64_t SteadyMs() override { return steady; }
  std::uint64_t WallMs() override { return wall; }
  std::uint64_t steady = 5000000;
  std::uint64_t wall = 1765843200000;  // 2025-12-16
};

TEST(OxaTimeoutMonitor, StepsOfTheSystemClockChangeNothing) {
  FrameworkResetAtEnd reset;
  CFakeClock clock;
  // The monitor takes no clock argument; it reads the fake clock through the framework created
  // over this os.
  CStdLibOperatingSystem os(&clock);
  CStdLibDevice device;
  ASSERT_EQ(CSingletonTemplate<CFramework>::m_Instance.Create(&os, &device), 0u);
  CTimeoutMonitor monitor;
  monitor.Create();
  monitor.Start(1000);
  EXPECT_EQ(monitor.GetTimeLeft(), 1000u);
  // Only the steady reading counts: 10 ms pass while the wall clock jumps back, and 1000 - 10
  // leaves 990.
  clock.steady += 10;
  clock.wall -= 3600 * 1000;  // the date set back by an hour
  EXPECT_EQ(monitor.GetTimeLeft(), 990u);
  clock.steady += 10;
  clock.wall += 2 * 3600 * 1000;  // and forward by an hour
  EXPECT_EQ(monitor.GetTimeLeft(), 980u);
  // GetMinTimeLeft gives the smaller of its limit and the time left. Here min(100, 980) is 100;
  // after 900 more ms min(100, 80) is 80; after 80 more both are 0.
  EXPECT_EQ(monitor.GetMinTimeLeft(100), 100u);
  clock.steady += 900;
  EXPECT_EQ(monitor.GetMinTimeLeft(100), 80u);
  clock.steady += 80;
  EXPECT_EQ(monitor.GetTimeLeft(), 0u);
  EXPECT_EQ(monitor.GetMinTimeLeft(100), 0u);

  // 0xFFFFFFFF never runs down. Even 100000000 ms later the time left is still 0xFFFFFFFF, and the
  // limit 200 wins.
  monitor.Start(0xFFFFFFFF);
  clock.steady += 100000000;
  EXPECT_EQ(monitor.GetTimeLeft(), 0xFFFFFFFFu);
  EXPECT_EQ(monitor.GetMinTimeLeft(200), 200u);

  CTimeoutMonitor unbound;  // never created: expired, not endless
  unbound.Start(1000);
  EXPECT_EQ(unbound.GetTimeLeft(), 0u);
}

TEST_F(OxaPlatform, MonitorOnTheHostTickRunsDown) {
  CTimeoutMonitor monitor;
  monitor.Create();
  monitor.Start(1000);
  // On the real tick some time may already have passed, so only 0 < first <= 1000 holds. The loop
  // waits at most LATE for the tick to move.
  const unsigned int first = monitor.GetTimeLeft();
  EXPECT_LE(first, 1000u);
  EXPECT_GT(first, 0u);
  // Wait until the tick moves on (bounded), then it must have decreased.
  const auto deadline = Clock::now() + LATE;
  while (monitor.GetTimeLeft() == first && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_LT(monitor.GetTimeLeft(), first);
}

TEST_F(OxaPlatform, QueueIsBoundedAndFirstInFirstOut) {
  unsigned char storage[64];
  CStdLibQueue queue;
  // 64 bytes hold eight 8-byte elements. A ninth put is refused with 25, both by TryPutObject and
  // by a zero-length TimedPutObject.
  ASSERT_EQ(queue.Create(storage, 64, 8), 0u);
  for (std::uint64_t i = 0; i < 8; ++i) {
    // Each put copies the eight bytes of i at that moment; the reads below get 0, 1 and 2 though i
    // has moved on.
    EXPECT_EQ(queue.TryPutObject(&i), 0u);
  }
  std::uint64_t value = 99;
  EXPECT_EQ(queue.TryPutObject(&value), 25u);
  EXPECT_EQ(queue.TimedPutObject(&value, 0), 25u);
  // Take three, put three more: the write index wraps, the order holds.
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_EQ(queue.TryGetObject(&value), 0u);
    EXPECT_EQ(value, i);
  }
  for (std::uint64_t i = 8; i < 11; ++i) {
    EXPECT_EQ(queue.ISR_TryPutObject(&i), 0u);
  }
  // The five elements left from the first fill (3..7) come out before the three wrapped ones
  // (8..10).
  for (std::uint64_t i = 3; i < 11; ++i) {
    ASSERT_EQ(queue.GetObject(&value), 0u);
    EXPECT_EQ(value, i);
  }
  EXPECT_EQ(queue.TryGetObject(&value), 25u);

  auto start = Clock::now();
  // On an empty queue the timed get returns 25, and only after at least 100 ms.
  EXPECT_EQ(queue.TimedGetObject(&value, 100), 25u);
  EXPECT_GE(Clock::now() - start, milliseconds(100));

  // A put from another thread ends a long wait with that element.
  start = Clock::now();
  // The producer's put wakes the waiting get with its element long before the 20000 ms time-out.
  auto producer = std::async(std::launch::async, [&] {
    std::uint64_t element = 0xABCDEF;
    return queue.PutObject(&element);
  });
  EXPECT_EQ(queue.TimedGetObject(&value, 20000), 0u);
  EXPECT_EQ(value, 0xABCDEFu);
  EXPECT_EQ(producer.get(), 0u);
  EXPECT_LT(Clock::now() - start, LATE);
}

TEST_F(OxaPlatform, QueueCreationFailures) {
  unsigned char storage[64];
  CStdLibQueue tooSmall;
  // Seven bytes cannot hold one 8-byte element. The form without caller storage also returns 25
  // here, and so does an element size of 0.
  EXPECT_EQ(tooSmall.Create(storage, 7, 8), 25u);
  EXPECT_EQ(tooSmall.Create(8, 8), 25u);
  CStdLibQueue noElementSize;
  EXPECT_EQ(noElementSize.Create(storage, 64, 0), 25u);
  std::uint64_t value = 1;
  // A failed Create leaves the queue unusable: every put and get returns 25, just as for a queue
  // never created.
  EXPECT_EQ(tooSmall.TryPutObject(&value), 25u);
  EXPECT_EQ(tooSmall.PutObject(&value), 25u);
  EXPECT_EQ(tooSmall.GetObject(&value), 25u);

  CStdLibQueue never;
  EXPECT_EQ(never.PutObject(&value), 25u);
  EXPECT_EQ(never.TimedGetObject(&value, 10), 25u);

  CStdLibFactory factory;
  // The factory returns null when the queue's Create fails; unique_ptr deletes the queue it does
  // return. CreateThread gives no thread.
  EXPECT_EQ(std::unique_ptr<IQueue>(factory.CreateQueue(storage, 7, 8)), nullptr);
  EXPECT_EQ(std::unique_ptr<IQueue>(factory.CreateQueue(8, 8)), nullptr);
  EXPECT_NE(std::unique_ptr<IQueue>(factory.CreateQueue(storage, 64, 8)), nullptr);
  EXPECT_EQ(factory.CreateThread(1, 1024, nullptr), nullptr);
  bool called = false;
  std::unique_ptr<ITimer> timer(factory.CreateTimer([&] { called = true; }, TIMER_MODE_PERIODIC));
  ASSERT_NE(timer, nullptr);
  // Every timer call returns 0, the timeout reads 0, and the callback never runs.
  EXPECT_EQ(timer->Start(10) + timer->Restart() + timer->Stop() + timer->ISR_Start(1) + timer->ISR_Stop(), 0u);
  EXPECT_EQ(timer->GetTimeout(), 0u);
  EXPECT_FALSE(called);

  // Before the framework has an operating system no queue can get its primitives.
  ResetFramework();
  CStdLibQueue orphan;
  // With no operating system in the framework, Create returns 30 and the queue stays unusable.
  EXPECT_EQ(orphan.Create(storage, 64, 8), 30u);
  EXPECT_EQ(orphan.TryPutObject(&value), 25u);
}

TEST_F(OxaPlatform, OperatingSystemDoesNotSleepOrRunTasks) {
  const auto start = Clock::now();
  // SleepMs returns 10 without sleeping, well under 500 ms.
  EXPECT_EQ(os.SleepMs(1000), 10u);
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_EQ(os.GetTask(0), nullptr);
  EXPECT_EQ(os.GetCurrentTaskSlotNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(os.Execute(), 0u);
  struct Task : CStdLibTask {
    void Run() override {}
  } task;
  // Create and Stop return 10, Start 0 and Check 1, and the name stays empty despite "t".
  EXPECT_EQ(task.Create(1, 1024, "t"), 10u);
  EXPECT_EQ(task.Start(), 0u);
  EXPECT_EQ(task.Stop(), 10u);
  EXPECT_EQ(task.Check(), 1u);
  EXPECT_STREQ(task.GetTaskName(), "");
}

TEST_F(OxaPlatform, PeripheralRegistry) {
  CFrameworkPeripheral peripheral;
  const auto id = FRAMEWORK_PERIPHERAL_ID_COMMUNICATION;
  // Registering null gives 2 and a taken slot gives 3. An unregistered slot can be filled again,
  // and unregistering an empty slot gives 4.
  EXPECT_EQ(device.RegisterPeripheral(id, nullptr), 2u);
  EXPECT_EQ(device.RegisterPeripheral(id, &peripheral), 0u);
  EXPECT_EQ(device.RegisterPeripheral(id, &peripheral), 3u);
  EXPECT_EQ(device.GetPeripheral(id), &peripheral);
  EXPECT_EQ(device.UnRegisterPeripheral(id), 0u);
  EXPECT_EQ(device.RegisterPeripheral(id, &peripheral), 0u);
  EXPECT_EQ(device.UnRegisterPeripheral(FRAMEWORK_PERIPHERAL_ID_STORAGE), 4u);
  EXPECT_EQ(device.GetPeripheral(FRAMEWORK_PERIPHERAL_ID_STORAGE), nullptr);
}

TEST_F(OxaPlatform, PeripheralLocksItsOwnOrASharedMutex) {
  CFrameworkPeripheral never;
  // Until Create gives a peripheral its mutex, every lock call returns 13.
  EXPECT_EQ(never.Lock(), 13u);
  EXPECT_EQ(never.TryLock(), 13u);
  EXPECT_EQ(never.Unlock(), 13u);

  CFrameworkPeripheral owner;
  CFrameworkPeripheral sharing;
  ASSERT_EQ(owner.Create(nullptr), 0u);
  ASSERT_EQ(owner.Create(nullptr), 0u);  // keeps its mutex
  // sharing uses owner's mutex, so a lock held through either one blocks the other from another
  // thread.
  ASSERT_EQ(sharing.Create(&owner), 0u);
  ASSERT_EQ(owner.Lock(), 0u);
  EXPECT_EQ(OnOtherThread([&] { return sharing.TryLock(); }), 15u);
  EXPECT_EQ(OnOtherThread([&] { return sharing.TimedLock(10); }), 15u);
  owner.Unlock();
  ASSERT_EQ(sharing.Lock(), 0u);
  EXPECT_EQ(OnOtherThread([&] { return owner.TryLock(); }), 15u);
  sharing.Unlock();

  ResetFramework();
  CFrameworkPeripheral noFramework;
  // Without a framework Create returns 1, and the peripheral stays unlockable with 13.
  EXPECT_EQ(noFramework.Create(nullptr), 1u);
  EXPECT_EQ(noFramework.Lock(), 13u);
}

struct CRecordingController : CStdLibInterruptController {
  // Keeps the last interrupt number so the test can see whether dispatch reached it.
  void ISR_ProcessInterrupt(int interrupt) override { last = interrupt; }
  int last = -1;
};

TEST(OxaInterruptVectorTable, DispatchesOnlyWithControllerAndOperatingSystem) {
  FrameworkResetAtEnd reset;
  CRecordingController controller;
  // With no controller registered, dispatch does nothing, and registering null returns 2.
  CInterruptVectorTable::ProcessInterrupt(3);
  EXPECT_EQ(controller.last, -1);
  EXPECT_EQ(CInterruptVectorTable::RegisterInterruptController(nullptr), 2u);

  ResetFramework();
  // Without an operating system, registration returns 4 and nothing is dispatched.
  EXPECT_EQ(CInterruptVectorTable::RegisterInterruptController(&controller), 4u);
  CInterruptVectorTable::ProcessInterrupt(3);
  EXPECT_EQ(controller.last, -1);

  CStdLibOperatingSystem os;
  CStdLibDevice device;
  ASSERT_EQ(CSingletonTemplate<CFramework>::m_Instance.Create(&os, &device), 0u);
  // Once the framework has an operating system, registration succeeds and interrupt 3 reaches the
  // controller.
  EXPECT_EQ(CInterruptVectorTable::RegisterInterruptController(&controller), 0u);
  CInterruptVectorTable::ProcessInterrupt(3);
  EXPECT_EQ(controller.last, 3);

  // Without an operating system the table dispatches nothing again (and never reaches this
  // test's controller after its end).
  ResetFramework();
  EXPECT_EQ(CInterruptVectorTable::RegisterInterruptController(&controller), 4u);
  // Cleared so the check below sees only what interrupt 5 does.
  controller.last = -1;
  CInterruptVectorTable::ProcessInterrupt(5);
  EXPECT_EQ(controller.last, -1);
}

}  // namespace

#pragma once

// Interfaces through which the framework reaches the operating system and the device. Every
// operation returns an unsigned 32-bit platform code (0 success) unless stated otherwise:
//   1 banner mismatch / lock creation failed / semaphore fill refused / null mutex / stack check failed
//   2 null argument; scoped lock already holding      3 identifier taken; scoped lock's mutex failed
//   4 no operating system; identifier not registered  5 null operating system or device; no processor
//   10 not available here   13 peripheral without lock   15 mutex not obtained
//   21 semaphore at maximum 22 semaphore not obtained    25 queue wait failed or unusable sizes
//   26 queue full   27 queue empty   30 queue semaphore creation failed   31 queue mutex creation failed

#include <cstdint>
#include <functional>

namespace kx::oxa {

namespace platform_code {
constexpr std::uint32_t SUCCESS = 0;
constexpr std::uint32_t FAILURE = 1;
constexpr std::uint32_t NULL_ARGUMENT = 2;
constexpr std::uint32_t ALREADY_PRESENT = 3;
constexpr std::uint32_t NOT_PRESENT = 4;
constexpr std::uint32_t NO_SYSTEM = 5;
constexpr std::uint32_t NOT_AVAILABLE = 10;
constexpr std::uint32_t NO_LOCK = 13;
constexpr std::uint32_t MUTEX_NOT_OBTAINED = 15;
constexpr std::uint32_t SEMAPHORE_AT_MAXIMUM = 21;
constexpr std::uint32_t SEMAPHORE_NOT_OBTAINED = 22;
constexpr std::uint32_t QUEUE_WAIT_FAILED = 25;
constexpr std::uint32_t QUEUE_FULL = 26;
constexpr std::uint32_t QUEUE_EMPTY = 27;
constexpr std::uint32_t QUEUE_SEMAPHORE_FAILED = 30;
constexpr std::uint32_t QUEUE_MUTEX_FAILED = 31;
}  // namespace platform_code

enum TIMER_MODE { TIMER_MODE_ONE_SHOT, TIMER_MODE_PERIODIC };
enum FRAMEWORK_PERIPHERAL_ID {
  FRAMEWORK_PERIPHERAL_ID_COMMUNICATION,
  FRAMEWORK_PERIPHERAL_ID_STORAGE,
  FRAMEWORK_PERIPHERAL_ID_APPLICATION,
};
enum INTERRUPT_PRIORITY { INTERRUPT_PRIORITY_LOW, INTERRUPT_PRIORITY_MEDIUM, INTERRUPT_PRIORITY_HIGH };

// Handler of an interrupt.
class IDelegate {
public:
  virtual ~IDelegate() = default;
  // Handles the interrupt.
  virtual void Invoke() = 0;
};

// Buffer whose size the callee chooses.
class IDynamicBuffer {
public:
  virtual ~IDynamicBuffer() = default;
  // First byte.
  virtual unsigned char* GetBuffer() = 0;
  // Bytes.
  virtual int GetSize() = 0;
};

class IEventSystem;

class IMutex {
public:
  virtual ~IMutex() = default;
  // Waits until owned: 0.
  virtual std::uint32_t Lock() = 0;
  // 0 when owned within the milliseconds, else 15.
  virtual std::uint32_t TimedLock(unsigned int milliseconds) = 0;
  // 0 when owned now, else 15; never waits.
  virtual std::uint32_t TryLock() = 0;
  // Releases one level of ownership: 0.
  virtual std::uint32_t Unlock() = 0;
};

class IFrameworkPeripheral : public IMutex {
public:
  // Locks through shared when given, else through a lock of its own (1: none obtained).
  virtual std::uint32_t Create(IFrameworkPeripheral* shared) = 0;
};

class ISemaphore {
public:
  virtual ~ISemaphore() = default;
  // Waits for a count and takes it: 0.
  virtual std::uint32_t Decrease() = 0;
  // 0 when a count was taken within the milliseconds, else 22.
  virtual std::uint32_t TimedDecrease(unsigned int milliseconds) = 0;
  // 0 when a count was taken now, else 22.
  virtual std::uint32_t TryDecrease() = 0;
  // Adds one and wakes one waiter: 0, or 21 at the maximum.
  virtual std::uint32_t Increase() = 0;
  virtual std::uint32_t ISR_Increase() = 0;
};

class IQueue {
public:
  virtual ~IQueue() = default;
  // Copies one element in, waiting for room (25: wait failed).
  virtual std::uint32_t PutObject(void* element) = 0;
  // 25 at once when full.
  virtual std::uint32_t TryPutObject(void* element) = 0;
  // 25 when no room within the milliseconds.
  virtual std::uint32_t TimedPutObject(void* element, unsigned int milliseconds) = 0;
  virtual std::uint32_t ISR_TryPutObject(void* element) = 0;
  // Copies the oldest element out, waiting for one (25: wait failed).
  virtual std::uint32_t GetObject(void* destination) = 0;
  // 25 at once when empty.
  virtual std::uint32_t TryGetObject(void* destination) = 0;
  // 25 when nothing within the milliseconds.
  virtual std::uint32_t TimedGetObject(void* destination, unsigned int milliseconds) = 0;
};

class ITimer {
public:
  virtual ~ITimer() = default;
  // Starts with a time-out in milliseconds. Code.
  virtual std::uint32_t Start(unsigned int timeout) = 0;
  // Starts again with the last time-out. Code.
  virtual std::uint32_t Restart() = 0;
  // Code.
  virtual std::uint32_t Stop() = 0;
  // The time-out in milliseconds.
  virtual unsigned int GetTimeout() = 0;
  // The interrupt-handler forms of Start and Stop.
  virtual std::uint32_t ISR_Start(unsigned int timeout) = 0;
  virtual std::uint32_t ISR_Stop() = 0;
};

class ITask {
public:
  virtual ~ITask() = default;
  // Code.
  virtual std::uint32_t Start() = 0;
  // Code.
  virtual std::uint32_t Stop() = 0;
  // The task's body.
  virtual void Run() = 0;
  // Null when the task has none.
  virtual IEventSystem* GetEventSystem() = 0;
  // 0xFFFFFFFF when the task has no slot.
  virtual unsigned int GetTaskSlotNumber() = 0;
  // Never null.
  virtual const char* GetTaskName() = 0;
  // Code of the task's own check; 1 unless a task supplies one.
  virtual std::uint32_t Check() { return 1; }
};

class ISystemTick {
public:
  virtual ~ISystemTick() = default;
  // Milliseconds of the tick.
  virtual std::uint64_t GetSysTicksMs() = 0;
  // Largest tick before it wraps to 0.
  virtual std::uint64_t MaxSysTickMs() = 0;
  // Milliseconds from first to second, across one wrap of the tick.
  virtual std::uint64_t GetTimeDiffBetTimestamps_ms(const std::uint64_t& first, const std::uint64_t& second) = 0;
};

class IOSFactory {
public:
  virtual ~IOSFactory() = default;
  // Each returns null on failure; the caller owns the result and deletes it through the interface.
  virtual IMutex* CreateMutex() = 0;
  virtual ISemaphore* CreateSemaphore() = 0;
  // A queue of bufferSize / elementSize elements in the caller's buffer.
  virtual IQueue* CreateQueue(unsigned char* buffer, unsigned int bufferSize, unsigned int elementSize) = 0;
  virtual IQueue* CreateQueue(unsigned int elementCount, unsigned int elementSize) = 0;
  virtual ITimer* CreateTimer(unsigned short id, unsigned int period, TIMER_MODE mode) = 0;
  virtual ITimer* CreateTimer(std::function<void()> callback, TIMER_MODE mode) = 0;
  virtual void* CreateThread(unsigned char priority, unsigned int stackSize, char* name) = 0;
};

class IOperatingSystem {
public:
  virtual ~IOperatingSystem() = default;
  // Never null.
  virtual IOSFactory* GetOSFactory() = 0;
  // Never null.
  virtual ISystemTick* GetSystemTick() = 0;
  // Code (10 where sleeping is not available).
  virtual std::uint32_t SleepMs(unsigned int milliseconds) = 0;
  // Null when there is no task in the slot.
  virtual ITask* GetTask(unsigned int slot) = 0;
  // 0xFFFFFFFF outside any task.
  virtual unsigned int GetCurrentTaskSlotNumber() = 0;
  // Runs the scheduler. Code.
  virtual std::uint32_t Execute() = 0;
};

class ICPU {
public:
  virtual ~ICPU() = default;
  // Code (only returns when the reset failed).
  virtual std::uint32_t Reset() = 0;
  // Hz.
  virtual unsigned int GetSystemFrequency() = 0;
  // Jumps to the application at address.
  virtual void StartApplication(unsigned int address) = 0;
  // Code.
  virtual std::uint32_t ResetPeripherals() = 0;
  // True inside an interrupt handler.
  virtual bool IsInInterruptContext() = 0;
  // True when the stack is sound; fills the two check values.
  virtual bool CheckMainStack(unsigned int& first, unsigned int& second) = 0;
};

class IInterruptController {
public:
  virtual ~IInterruptController() = default;
  // Each returns a code, except ISR_ProcessInterrupt, which runs the handlers of the interrupt.
  virtual std::uint32_t SetGlobalInterruptEnable(bool enable) = 0;
  virtual void ISR_ProcessInterrupt(int interrupt) = 0;
  virtual std::uint32_t AttachToInterrupt(IDelegate* handler, int interrupt) = 0;
  virtual std::uint32_t DetachFromInterrupt(IDelegate* handler, int interrupt) = 0;
  virtual std::uint32_t SetEnableInterrupt(int interrupt, INTERRUPT_PRIORITY priority) = 0;
  virtual std::uint32_t SetDisableInterrupt(int interrupt) = 0;
  virtual std::uint32_t SetVectorTable(unsigned int address) = 0;
};

class ISystemTickTimer {
public:
  virtual ~ISystemTickTimer() = default;
  // Codes.
  virtual std::uint32_t Start() = 0;
  virtual std::uint32_t Stop() = 0;
};

class IUniqueID {
public:
  virtual ~IUniqueID() = default;
  // Writes the ID into buffer and its length into *length.
  virtual std::uint32_t GetID(IDynamicBuffer* buffer, int* length) = 0;
};

class IDevice {
public:
  virtual ~IDevice() = default;
  // 2 null peripheral, 3 identifier taken, else 0.
  virtual std::uint32_t RegisterPeripheral(FRAMEWORK_PERIPHERAL_ID id, IFrameworkPeripheral* peripheral) = 0;
  // 4 identifier not registered, else 0.
  virtual std::uint32_t UnRegisterPeripheral(FRAMEWORK_PERIPHERAL_ID id) = 0;
  // Null when none is registered under id.
  virtual IFrameworkPeripheral* GetPeripheral(FRAMEWORK_PERIPHERAL_ID id) = 0;
  // Each null when the device has none.
  virtual IInterruptController* GetInterruptController() = 0;
  virtual IUniqueID* GetUniqueID() = 0;
  virtual ICPU* GetCPU() = 0;
  // Bytes.
  virtual unsigned int GetCurrentHeapUsage() = 0;
  virtual unsigned int GetMaxHeapUsage() = 0;
};

}  // namespace kx::oxa

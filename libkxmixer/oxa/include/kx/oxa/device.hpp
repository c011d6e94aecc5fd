#pragma once

// Device, lockable peripherals, interrupt vector table and the hardware objects of the
// standard-thread platform (which do nothing and return fixed values).

#include <cstdint>
#include <map>

#include "kx/oxa/platform.hpp"

namespace kx::oxa {

// Registry of peripherals by identifier (not owned); no processor, interrupt controller or ID.
class CStdLibDevice : public IDevice {
public:
  // 0; keeps none of the three.
  std::uint32_t Create(IInterruptController*, IUniqueID*, ICPU*) { return platform_code::SUCCESS; }
  std::uint32_t RegisterPeripheral(FRAMEWORK_PERIPHERAL_ID id, IFrameworkPeripheral* peripheral) override;
  std::uint32_t UnRegisterPeripheral(FRAMEWORK_PERIPHERAL_ID id) override;
  IFrameworkPeripheral* GetPeripheral(FRAMEWORK_PERIPHERAL_ID id) override;
  IInterruptController* GetInterruptController() override { return nullptr; }
  IUniqueID* GetUniqueID() override { return m_UniqueID; }
  ICPU* GetCPU() override { return nullptr; }
  unsigned int GetCurrentHeapUsage() override { return 0; }
  unsigned int GetMaxHeapUsage() override { return 0; }

private:
  std::map<FRAMEWORK_PERIPHERAL_ID, IFrameworkPeripheral*> m_Peripherals;
  IUniqueID* m_UniqueID = nullptr;
};

// A peripheral that can be locked: through another peripheral's lock or a mutex of its own from
// the framework's factory, which it deletes with itself.
class CFrameworkPeripheral : public IFrameworkPeripheral {
public:
  CFrameworkPeripheral() = default;
  ~CFrameworkPeripheral() override;
  CFrameworkPeripheral(const CFrameworkPeripheral&) = delete;
  CFrameworkPeripheral& operator=(const CFrameworkPeripheral&) = delete;

  // With shared: 0, locking goes to shared from now on. Without: obtains a mutex when it has none
  // (1 when the factory gives none, or there is no framework yet), else 0.
  std::uint32_t Create(IFrameworkPeripheral* shared) override;
  // The code of the shared peripheral's or own mutex's operation; 13 with neither.
  std::uint32_t Lock() override;
  std::uint32_t TimedLock(unsigned int milliseconds) override;
  std::uint32_t TryLock() override;
  std::uint32_t Unlock() override;

private:
  IMutex* Target();

  IMutex* m_Mutex = nullptr;
  IFrameworkPeripheral* m_Shared = nullptr;
};

class CInterruptVectorTable {
public:
  virtual ~CInterruptVectorTable() = default;
  // 0.
  std::uint32_t Create() { return platform_code::SUCCESS; }
  // 2 null controller; else stores it with the framework's operating system: 4 when there is none
  // (the controller stays stored), else 0.
  static std::uint32_t RegisterInterruptController(IInterruptController* controller);
  // Hands the interrupt to the controller once both a controller and an operating system are
  // stored; else nothing.
  static void ProcessInterrupt(int interrupt);

private:
  static IInterruptController* m_Controller;
  static IOperatingSystem* m_OperatingSystem;
};

class CStdLibCPU : public ICPU {
public:
  void Create() {}
  std::uint32_t Reset() override { return platform_code::FAILURE; }
  unsigned int GetSystemFrequency() override { return 0; }
  void StartApplication(unsigned int) override {}
  std::uint32_t ResetPeripherals() override { return platform_code::FAILURE; }
  bool IsInInterruptContext() override { return false; }
  bool CheckMainStack(unsigned int& first, unsigned int& second) override {
    first = 1;
    second = 1;
    return true;
  }
};

class CStdLibInterruptController : public IInterruptController {
public:
  void Create() {}
  std::uint32_t SetGlobalInterruptEnable(bool) override { return platform_code::SUCCESS; }
  void ISR_ProcessInterrupt(int) override {}
  std::uint32_t AttachToInterrupt(IDelegate*, int) override { return platform_code::SUCCESS; }
  std::uint32_t DetachFromInterrupt(IDelegate*, int) override { return platform_code::SUCCESS; }
  std::uint32_t SetEnableInterrupt(int, INTERRUPT_PRIORITY) override { return platform_code::SUCCESS; }
  std::uint32_t SetDisableInterrupt(int) override { return platform_code::SUCCESS; }
  std::uint32_t SetVectorTable(unsigned int) override { return platform_code::SUCCESS; }
};

class CStdLibSystemTickTimer : public ISystemTickTimer {
public:
  void Create(unsigned int) {}
  std::uint32_t Start() override { return platform_code::SUCCESS; }
  std::uint32_t Stop() override { return platform_code::SUCCESS; }
};

class CStdLibUniqueID : public IUniqueID {
public:
  void Create() {}
  // 0; writes nothing.
  std::uint32_t GetID(IDynamicBuffer*, int*) override { return platform_code::SUCCESS; }
};

}  // namespace kx::oxa

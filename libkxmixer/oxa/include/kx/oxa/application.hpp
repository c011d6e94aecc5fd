/*
 * CFrameworkApplication owns the CPU, interrupt controller, system tick timer, unique ID,
 * operating system and device as members and hands out their addresses through the IApplication
 * getters. Execute runs FrameworkStartup, then starts the task through the Task base, then hands
 * control to the operating system; the first failing step decides the returned code.
 * FrameworkStartup registers the operating system and device with the CFramework singleton, and
 * the destructor releases them again.
 */
#pragma once

// The application object that brings up the framework's operating system and device before any
// framework primitive is used.

#include <cstdint>

#include "kx/oxa/device.hpp"
#include "kx/oxa/framework.hpp"
#include "kx/oxa/os.hpp"

namespace kx::oxa {

namespace startup_code {
// Each code names the step that failed in FrameworkStartup or Execute; SUCCESS means every step
// returned 0.
constexpr std::uint32_t SUCCESS = 0;
constexpr std::uint32_t TASK_NOT_STARTED = 1;
constexpr std::uint32_t INTERRUPT_CONTROLLER = 4;
constexpr std::uint32_t DEVICE = 5;
constexpr std::uint32_t OS_NOT_EXECUTED = 6;
constexpr std::uint32_t FRAMEWORK = 7;
constexpr std::uint32_t SYSTEM_TICK_TIMER = 10;
}  // namespace startup_code

class IApplication {
public:
  virtual ~IApplication() = default;
  // Start-up code.
  virtual std::uint32_t FrameworkStartup() = 0;
  // Start-up, task, operating system; start-up code.
  virtual std::uint32_t Execute() = 0;
  virtual ICPU* GetCPU() = 0;
  virtual IInterruptController* GetInterruptController() = 0;
  virtual ISystemTickTimer* GetSystemTickTimer() = 0;
  virtual IUniqueID* GetUniqueID() = 0;
  virtual IOSFactory* GetOSFactory() = 0;
  virtual ISystemTick* GetSystemTick() = 0;
  virtual IOperatingSystem* GetOperatingSystem() = 0;
  // 0.
  virtual std::uint32_t GetReserved() { return 0; }
};

// The task base of an application.
class ATask : public CStdLibTask {};

// Each component type is held by value, and Task is a base class, so Run and Check below override
// the task's hooks.
template <typename CPU, typename InterruptController, typename SystemTickTimer, typename UniqueID,
          typename OperatingSystem, typename Device, typename Task>
class CFrameworkApplication : public IApplication, public Task {
public:
  ~CFrameworkApplication() override {
    // The framework object must not keep pointing into this object.
    CSingletonTemplate<CFramework>::m_Instance.Release(&m_OperatingSystem, &m_Device);
  }

  std::uint32_t FrameworkStartup() override {
    m_OperatingSystem.Create();
    // The device is given the addresses of the interrupt controller, unique ID and CPU before
    // their own Create calls further down.
    if (m_Device.Create(&m_InterruptController, &m_UniqueID, &m_CPU) != 0) {
      return startup_code::DEVICE;
    }
    // On failure the operating system and device stay created, and code 7 is returned.
    if (CSingletonTemplate<CFramework>::m_Instance.Create(&m_OperatingSystem, &m_Device) != 0) {
      return startup_code::FRAMEWORK;
    }
    m_CPU.Create();
    m_InterruptController.Create();
    m_UniqueID.Create();
    m_SystemTickTimer.Create(1);
    // This runs before the tick timer starts, so a failure here returns 4 with the timer never
    // started.
    if (CInterruptVectorTable::RegisterInterruptController(&m_InterruptController) != 0) {
      return startup_code::INTERRUPT_CONTROLLER;
    }
    if (m_SystemTickTimer.Start() != 0) {
      return startup_code::SYSTEM_TICK_TIMER;
    }
    return startup_code::SUCCESS;
  }

  std::uint32_t Execute() override {
    const std::uint32_t code = FrameworkStartup();
    if (code != startup_code::SUCCESS) {
      return code;
    }
    if (Task::Start() != 0) {
      return startup_code::TASK_NOT_STARTED;
    }
    // Reached only after the task started; a non-zero result from the operating system gives code
    // 6.
    if (m_OperatingSystem.Execute() != 0) {
      return startup_code::OS_NOT_EXECUTED;
    }
    return startup_code::SUCCESS;
  }

  ICPU* GetCPU() override { return &m_CPU; }
  IInterruptController* GetInterruptController() override { return &m_InterruptController; }
  ISystemTickTimer* GetSystemTickTimer() override { return &m_SystemTickTimer; }
  IUniqueID* GetUniqueID() override { return &m_UniqueID; }
  // The OS factory and system tick belong to the operating system member; nothing is stored here
  // for them.
  IOSFactory* GetOSFactory() override { return m_OperatingSystem.GetOSFactory(); }
  ISystemTick* GetSystemTick() override { return m_OperatingSystem.GetSystemTick(); }
  IOperatingSystem* GetOperatingSystem() override { return &m_OperatingSystem; }

  // The task body: nothing.
  void Run() override {}
  std::uint32_t Check() override { return 1; }

private:
  CPU m_CPU;
  InterruptController m_InterruptController;
  SystemTickTimer m_SystemTickTimer;
  UniqueID m_UniqueID;
  OperatingSystem m_OperatingSystem;
  Device m_Device;
};

}  // namespace kx::oxa

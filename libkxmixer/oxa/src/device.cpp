/*
 * CStdLibDevice maps peripheral ids to peripheral pointers without owning them.
 * CFrameworkPeripheral acts as a mutex and forwards each lock call either to the shared peripheral
 * given to Create or to a mutex of its own. It makes that mutex from the framework operating
 * system's factory and deletes it on destruction. CInterruptVectorTable keeps the controller and
 * the operating system in static fields, and passes interrupts on only when both are set.
 */
#include "kx/oxa/device.hpp"

#include "kx/oxa/framework.hpp"

namespace kx::oxa {

std::uint32_t CStdLibDevice::RegisterPeripheral(FRAMEWORK_PERIPHERAL_ID id, IFrameworkPeripheral* peripheral) {
  if (peripheral == nullptr) {
    return platform_code::NULL_ARGUMENT;
  }
  // emplace does not replace an entry: for a duplicate id the first peripheral stays and
  // ALREADY_PRESENT is returned.
  return m_Peripherals.emplace(id, peripheral).second ? platform_code::SUCCESS : platform_code::ALREADY_PRESENT;
}

std::uint32_t CStdLibDevice::UnRegisterPeripheral(FRAMEWORK_PERIPHERAL_ID id) {
  return m_Peripherals.erase(id) == 0 ? platform_code::NOT_PRESENT : platform_code::SUCCESS;
}

IFrameworkPeripheral* CStdLibDevice::GetPeripheral(FRAMEWORK_PERIPHERAL_ID id) {
  const auto found = m_Peripherals.find(id);
  return found == m_Peripherals.end() ? nullptr : found->second;
}

// Only the mutex this peripheral made is deleted; the shared peripheral is not owned.
CFrameworkPeripheral::~CFrameworkPeripheral() { delete m_Mutex; }

std::uint32_t CFrameworkPeripheral::Create(IFrameworkPeripheral* shared) {
  // A shared peripheral takes precedence: Target returns it even when an own mutex was made
  // earlier.
  if (shared != nullptr) {
    m_Shared = shared;
    return platform_code::SUCCESS;
  }
  // A repeated Create keeps the existing mutex.
  if (m_Mutex == nullptr) {
    IOperatingSystem* os = FrameworkOperatingSystem();
    IOSFactory* factory = os == nullptr ? nullptr : os->GetOSFactory();
    m_Mutex = factory == nullptr ? nullptr : factory->CreateMutex();
    if (m_Mutex == nullptr) {
      return platform_code::FAILURE;
    }
  }
  return platform_code::SUCCESS;
}

IMutex* CFrameworkPeripheral::Target() {
  if (m_Shared != nullptr) {
    return m_Shared;
  }
  return m_Mutex;
}

std::uint32_t CFrameworkPeripheral::Lock() {
  IMutex* target = Target();
  // Returns NO_LOCK when no Create has succeeded.
  return target == nullptr ? platform_code::NO_LOCK : target->Lock();
}

std::uint32_t CFrameworkPeripheral::TimedLock(unsigned int milliseconds) {
  IMutex* target = Target();
  return target == nullptr ? platform_code::NO_LOCK : target->TimedLock(milliseconds);
}

std::uint32_t CFrameworkPeripheral::TryLock() {
  IMutex* target = Target();
  return target == nullptr ? platform_code::NO_LOCK : target->TryLock();
}

std::uint32_t CFrameworkPeripheral::Unlock() {
  IMutex* target = Target();
  return target == nullptr ? platform_code::NO_LOCK : target->Unlock();
}

IInterruptController* CInterruptVectorTable::m_Controller = nullptr;
IOperatingSystem* CInterruptVectorTable::m_OperatingSystem = nullptr;

std::uint32_t CInterruptVectorTable::RegisterInterruptController(IInterruptController* controller) {
  if (controller == nullptr) {
    return platform_code::NULL_ARGUMENT;
  }
  m_Controller = controller;
  // The operating system is looked up when the controller is registered. Registering before the
  // framework has one stores the controller but returns NOT_PRESENT.
  m_OperatingSystem = FrameworkOperatingSystem();
  return m_OperatingSystem == nullptr ? platform_code::NOT_PRESENT : platform_code::SUCCESS;
}

void CInterruptVectorTable::ProcessInterrupt(int interrupt) {
  // Interrupts that arrive while either field is null are dropped.
  if (m_Controller != nullptr && m_OperatingSystem != nullptr) {
    m_Controller->ISR_ProcessInterrupt(interrupt);
  }
}

}  // namespace kx::oxa

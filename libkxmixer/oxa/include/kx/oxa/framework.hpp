#pragma once

// The one framework object of the process: it holds the operating system and the device that the
// application brought up, and every framework class that needs a primitive asks it.

#include <cstdint>

#include "kx/oxa/platform.hpp"

namespace kx::oxa {

template <typename T>
class CSingletonTemplate {
public:
  virtual ~CSingletonTemplate() = default;
  static T m_Instance;
};

struct CFrameworkVersion {
  unsigned int m_Version;
  unsigned int m_Major;
  unsigned int m_Minor;
  unsigned int m_Build;
  // Four lines of 32 characters, each followed by a line feed.
  const char* m_Banner;
};

class IFramework {
public:
  virtual ~IFramework() = default;
  virtual IOperatingSystem* GetOperatingSystem() = 0;
  virtual IDevice* GetDevice() = 0;
  virtual const CFrameworkVersion* GetVersion() = 0;
};

class CFramework : public CSingletonTemplate<CFramework>, public IFramework {
public:
  class CComparator {
  public:
    // True when text equals the banner character for character.
    bool Compare(const char* text) const;
  };

  static const char BANNER[];

  ~CFramework() override {}

  // 5 when os or device is null (nothing stored), 1 when the banner does not match, else 0 with
  // both stored (replacing an earlier pair). Neither is owned.
  std::uint32_t Create(IOperatingSystem* os, IDevice* device);
  // Forgets the pair when it is os and device (their owner goes away), else nothing.
  void Release(IOperatingSystem* os, IDevice* device);
  IOperatingSystem* GetOperatingSystem() override { return m_OperatingSystem; }
  IDevice* GetDevice() override { return m_Device; }
  const CFrameworkVersion* GetVersion() override;
  // 5 without a device or processor; else 0 when the processor's stack check passes, 1 when not.
  std::uint32_t CheckMainStack(unsigned int& first, unsigned int& second);

private:
  IOperatingSystem* m_OperatingSystem = nullptr;
  IDevice* m_Device = nullptr;
};

template <>
CFramework CSingletonTemplate<CFramework>::m_Instance;

// The framework's operating system, or null before CFramework::Create.
inline IOperatingSystem* FrameworkOperatingSystem() {
  return CSingletonTemplate<CFramework>::m_Instance.GetOperatingSystem();
}

}  // namespace kx::oxa

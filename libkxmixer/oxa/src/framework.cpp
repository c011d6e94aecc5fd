/*
 * Holds the framework singleton, which binds one operating system and one device. Create refuses
 * null pointers and checks the version record's banner against BANNER before storing both. Release
 * clears only the pointers that match what was stored. CheckMainStack reaches the CPU through the
 * stored device, so it reports NO_SYSTEM until Create has succeeded.
 */
#include "kx/oxa/framework.hpp"

#include <cstring>

namespace kx::oxa {

const char CFramework::BANNER[] =
    " .------------.                 \n"
    " |  (\\)  (/)  |   o x a         \n"
    " |  --====--  |   device        \n"
    " '------------'   framework     \n";
// sizeof also counts the terminating null, which is the + 1.
static_assert(sizeof(CFramework::BANNER) == 4 * 33 + 1, "four lines of 32 characters and a line feed");

namespace {
const CFrameworkVersion VERSION = {4, 0, 0, 0, CFramework::BANNER};
}  // namespace

template <>
CFramework CSingletonTemplate<CFramework>::m_Instance{};

// A null text never matches, so strcmp is never given one.
bool CFramework::CComparator::Compare(const char* text) const {
  return text != nullptr && std::strcmp(text, BANNER) == 0;
}

std::uint32_t CFramework::Create(IOperatingSystem* os, IDevice* device) {
  if (os == nullptr || device == nullptr) {
    return platform_code::NO_SYSTEM;
  }
  if (!CComparator().Compare(VERSION.m_Banner)) {
    return platform_code::FAILURE;
  }
  m_OperatingSystem = os;
  m_Device = device;
  return platform_code::SUCCESS;
}

void CFramework::Release(IOperatingSystem* os, IDevice* device) {
  if (m_OperatingSystem == os) {
    m_OperatingSystem = nullptr;
  }
  if (m_Device == device) {
    m_Device = nullptr;
  }
}

const CFrameworkVersion* CFramework::GetVersion() { return &VERSION; }

std::uint32_t CFramework::CheckMainStack(unsigned int& first, unsigned int& second) {
  ICPU* cpu = m_Device == nullptr ? nullptr : m_Device->GetCPU();
  if (cpu == nullptr) {
    return platform_code::NO_SYSTEM;
  }
  return cpu->CheckMainStack(first, second) ? platform_code::SUCCESS : platform_code::FAILURE;
}

}  // namespace kx::oxa

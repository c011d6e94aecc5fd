#pragma once

#include "kx/oxa/application.hpp"

namespace kx::device::mixer {

// The framework application of a mixer front object, on the standard-thread platform.
class FrameworkHelper
    : private oxa::CFrameworkApplication<oxa::CStdLibCPU, oxa::CStdLibInterruptController, oxa::CStdLibSystemTickTimer,
                                         oxa::CStdLibUniqueID, oxa::CStdLibOperatingSystem, oxa::CStdLibDevice,
                                         oxa::ATask> {
public:
  ~FrameworkHelper() override {}
  // Start-up, task and operating system; start-up code.
  std::uint32_t Startup() { return Execute(); }
  using CFrameworkApplication::GetOperatingSystem;
};

}  // namespace kx::device::mixer

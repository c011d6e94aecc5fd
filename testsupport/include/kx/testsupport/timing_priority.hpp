#pragma once

#include <sys/resource.h>

namespace kx::testsupport {

/// For tests that hold a program's periods to the clock: raises the scheduling priority of the
/// constructing thread (nice -10, as root; otherwise nothing changes). Threads and processes
/// started from it afterwards inherit it: declared before the broker, the probes and the program
/// under test, it lets them run before the other tests of a loaded machine, whose scheduling
/// delays would otherwise show up as wrong periods. The assertions stay as they are.
struct TimingPriority {
  static constexpr int NICE = -10;
  TimingPriority() { ::setpriority(PRIO_PROCESS, 0, NICE); }
};

}  // namespace kx::testsupport

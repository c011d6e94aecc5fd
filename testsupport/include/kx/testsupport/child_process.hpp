#pragma once

#include <sys/types.h>

namespace kx::testsupport {

/// Called in a forked child before exec, with the pid the parent had before the fork: the child
/// gets SIGTERM when the parent dies, also when the parent is killed and runs no destructor. Ends
/// the child at once when the parent is already gone. Async-signal-safe.
/// The signal follows the thread that forked, so fixtures start their daemons from a thread that
/// lives as long as the fixture (normally the test's main thread).
void end_with_parent(pid_t parent);

}  // namespace kx::testsupport

#include "kx/testsupport/child_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kx::testsupport {

void end_with_parent(pid_t parent) {
  // The parent may have died between fork and prctl: then the child was already reparented.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
    ::_exit(127);
  }
}

}  // namespace kx::testsupport

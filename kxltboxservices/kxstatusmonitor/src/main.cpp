#include <cstdio>
#include <cstdlib>

#include "kxstatusmonitor/status_display.hpp"
#include "kxltbox/fatal_error.hpp"

int main() {
  int status = 1;
  try {
    status = kxstatusmonitor::run_status_display();
  } catch (...) {
    status = kxltbox::write_current_exception();
  }
  // The log thread is detached and still holds the connection: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

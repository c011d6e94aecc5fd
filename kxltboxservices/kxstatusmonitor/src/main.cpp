#include <cstdio>
#include <cstdlib>

#include "kxstatusmonitor/status_display.hpp"

int main() {
  const int status = kxstatusmonitor::run_status_display();
  // The log thread is detached and still holds the connection: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

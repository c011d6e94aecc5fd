#include <cstdio>
#include <cstdlib>

#include "kxcloudstatusmonitor/monitor.hpp"
#include "kxltbox/fatal_error.hpp"

int main() {
  int status = 1;
  try {
    status = kxcloudstatusmonitor::monitor_bridge_connection();
  } catch (...) {
    status = kxltbox::write_current_exception();
  }
  // The log thread is detached and still holds the connection: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

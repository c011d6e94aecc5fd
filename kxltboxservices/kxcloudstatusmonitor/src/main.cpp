#include <cstdio>
#include <cstdlib>

#include "kxcloudstatusmonitor/monitor.hpp"

int main() {
  const int status = kxcloudstatusmonitor::monitor_bridge_connection();
  // The log thread is detached and still holds the connection: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

#include <exception>

#include "kx/kxdisserial/serial_discovery.hpp"

int main() {
  try {
    return kx::gateway::run_serial_discovery();
  } catch (const std::exception&) {
    return 1;
  }
}

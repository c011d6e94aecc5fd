#include <cstdio>
#include <cstdlib>

#include "kxinputbutton/button_service.hpp"

int main() {
  const int status = kxinputbutton::run_button_service();
  // The log thread is detached and still holds the connection: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

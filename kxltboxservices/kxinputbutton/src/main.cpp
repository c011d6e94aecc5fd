#include <cstdio>
#include <cstdlib>

#include "kxinputbutton/button_service.hpp"
#include "kxltbox/fatal_error.hpp"

int main() {
  int status = 1;
  try {
    status = kxinputbutton::run_button_service();
  } catch (...) {
    status = kxltbox::write_current_exception();
  }
  // The log thread is detached and still holds the connection: end without running destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

/*
 * Runs the update and returns kxltbox::write_current_exception's result when anything is thrown.
 */
#include <exception>

#include "firmware_updater.hpp"
#include "kxltbox/fatal_error.hpp"

int main() {
  try {
    kx::btfirmware::update_passive_module();
  } catch (...) {
    return kxltbox::write_current_exception();
  }
  return 0;
}

#include <exception>
#include <iostream>

#include "fatal_error.hpp"
#include "firmware_updater.hpp"

int main() {
  try {
    kx::btfirmware::update_passive_module();
  } catch (const kx::btfirmware::FatalError& error) {
    kx::btfirmware::report_fatal_error(std::cerr, error);
    return 1;
  } catch (const std::exception& error) {
    kx::btfirmware::report_fatal_error(std::cerr, kx::btfirmware::FatalError(error.what()));
    return 1;
  }
  return 0;
}

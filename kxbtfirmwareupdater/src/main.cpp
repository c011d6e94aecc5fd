#include <exception>

#include "firmware_updater.hpp"
#include "kxltbox/fatal_error.hpp"

int main() {
  try {
    kx::btfirmware::update_passive_module();
  } catch (const kxltbox::FatalError& error) {
    kxltbox::write_fatal_error(error);
    return 1;
  } catch (const std::exception& error) {
    kxltbox::write_fatal_error(kxltbox::FatalError(error.what()));
    return 1;
  }
  return 0;
}

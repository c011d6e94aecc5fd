/*
 * Rethrows the exception currently being handled in order to describe it, so it must be called
 * inside a catch block; with no active exception, the bare throw calls std::terminate.
 */
#include "kx/gateway/utils/exception_text.hpp"

#include <exception>

#include <Poco/Exception.h>

namespace kx::utils {

std::string current_exception_text() {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    return e.displayText();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace kx::utils

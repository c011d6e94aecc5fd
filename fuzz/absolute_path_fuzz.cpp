// Absolute item addresses: refused or read; the printed text of an address reads back to an
// equal address.

#include <stdexcept>

#include "fuzz_check.hpp"
#include "kx/information_model/structure/absolute_path.hpp"

KX_FUZZ_TARGET(absolute_path) {
  using namespace kx::information_model;
  const std::string text = kx::fuzz::text_of(data, size);
  std::string printed;
  try {
    printed = AbsolutePath(text).as_string();
  } catch (const std::exception&) {
    return 0;  // refused: an invalid address, identity, pattern type or path
  }
  kx::fuzz::check(AbsolutePath(printed).as_string() == printed, "printed address reads back");
  return 0;
}

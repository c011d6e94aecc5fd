// Version texts: refused with a clear exception or read; what is written reads back equal.

#include <stdexcept>

#include "fuzz_check.hpp"
#include "kx/gateway/version.hpp"

KX_FUZZ_TARGET(version) {
  const std::string text = kx::fuzz::text_of(data, size);
  try {
    const kx::gateway::Version version(text);
    const kx::gateway::Version again(version.to_string());
    kx::fuzz::check(again.to_string() == version.to_string(), "version reads back");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

// Command topics and stick port texts into the self test's matchers. The first byte picks the
// port number, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "kx/kxselftest/self_test.hpp"

KX_FUZZ_TARGET(selftest_topic) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto name = kx::gateway::SelfTest::test_name_of(text);
  if (name && name->empty()) {
    __builtin_trap();
  }
  kx::gateway::SelfTest::is_on_port(text, 1 + data[0] % 4);
  return 0;
}

#pragma once

// The entry of a fuzz target <name> (fuzz/<name>_fuzz.cpp):
//   KX_FUZZ_TARGET(<name>) { ...; return 0; }
// with the input in `data` and `size`. In the libFuzzer build this is LLVMFuzzerTestOneInput, one
// executable per target. In the normal build every target is compiled into the corpus runner
// (KX_FUZZ_CORPUS_RUN), which looks the entry up by its name (corpus_driver.cpp).

#include <cstddef>
#include <cstdint>

#if defined(KX_FUZZ_CORPUS_RUN)

namespace kx::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

/// Makes the entry known to the corpus runner under the name (at static initialization); aborts
/// on a name given twice. Returns true.
bool register_target(const char* name, Entry entry);

}  // namespace kx::fuzz

#define KX_FUZZ_TARGET(name)                                                        \
  static int kx_fuzz_entry_##name(const std::uint8_t* data, std::size_t size);      \
  [[maybe_unused]] static const bool kx_fuzz_registered_##name =                     \
      ::kx::fuzz::register_target(#name, &kx_fuzz_entry_##name);                    \
  static int kx_fuzz_entry_##name(const std::uint8_t* data, std::size_t size)

#else

#define KX_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#endif

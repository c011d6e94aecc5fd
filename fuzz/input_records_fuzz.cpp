// Bytes read from the button's input device, in reads of varying length, into the record
// assembler.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "kxinputbutton/input_records.hpp"

KX_FUZZ_TARGET(input_records) {
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the read length.
  const std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  kxinputbutton::InputRecordAssembler assembler;
  std::vector<kxinputbutton::InputRecord> records;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    assembler.feed(bytes.substr(i, chunk), records);
  }
  if (records.size() * kxinputbutton::input_record_size() + assembler.pending() != bytes.size()) {
    __builtin_trap();
  }
  return 0;
}

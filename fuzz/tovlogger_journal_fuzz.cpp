// Lines of the journal reader's output into the forwarder's entry reader and record builder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kxtovlogger/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto entry =
      kxtovlogger::parse_journal_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (entry) {
    const auto record = kxtovlogger::to_record(entry.value(), "service");
    static_cast<void>(record);
  }
  return 0;
}

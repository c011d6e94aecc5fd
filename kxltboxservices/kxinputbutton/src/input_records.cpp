/*
 * Cuts a byte stream into whole struct input_event records, holding a trailing partial record
 * until later bytes complete it. Only type, code and value are kept.
 */
#include "kxinputbutton/input_records.hpp"

#include <linux/input.h>

#include <cstring>

namespace kxinputbutton {

std::size_t input_record_size() { return sizeof(struct input_event); }

void InputRecordAssembler::feed(std::string_view bytes, std::vector<InputRecord>& out) {
  constexpr std::size_t SIZE = sizeof(struct input_event);
  const auto take = [&out](const char* data) {
    struct input_event event;
    std::memcpy(&event, data, SIZE);
    out.push_back({event.type, event.code, event.value});
  };
  // With 24-byte records, 6 held bytes and a 30-byte read: 18 bytes finish the held record, one
  // whole record follows, and 6 bytes are held again.
  if (!partial.empty()) {
    const std::size_t missing = SIZE - partial.size();
    if (bytes.size() < missing) {
      partial.append(bytes);
      return;
    }
    partial.append(bytes.substr(0, missing));
    bytes.remove_prefix(missing);
    take(partial.data());
    partial.clear();
  }
  while (bytes.size() >= SIZE) {
    take(bytes.data());
    bytes.remove_prefix(SIZE);
  }
  partial.assign(bytes);
}

}  // namespace kxinputbutton

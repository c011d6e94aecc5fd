#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kxinputbutton {

/// One Linux input event as read from an event device.
struct InputRecord {
  std::uint16_t type = 0;
  std::uint16_t code = 0;
  std::int32_t value = 0;
};

inline constexpr std::uint16_t EV_KEY_TYPE = 1;
inline constexpr std::uint16_t BUTTON_KEY_CODE = 2;

/// Size of one record of this system's event devices (struct input_event).
std::size_t input_record_size();

/// Reassembles whole records from reads of any length; a partial record waits for its rest.
class InputRecordAssembler {
 public:
  /// Appends the complete records the bytes finish to out.
  void feed(std::string_view bytes, std::vector<InputRecord>& out);
  /// Bytes of an incomplete record still held.
  std::size_t pending() const { return partial.size(); }

 private:
  std::string partial;
};

}  // namespace kxinputbutton

// The strict value readers of OPC XML-DA Write: a text is read as a whole or refused with
// std::invalid_argument; what an integer or boolean reader accepts is written back and read again
// to the same value.

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "fuzz_check.hpp"
#include "kx/information_model/opc/value_encoding.hpp"

namespace opc_value_text_fuzz {

namespace {

template <typename T>
void integer_round_trip(const std::string& text) {
  try {
    const T value = kx::information_model::opc::from_xml_string<T>(text);
    std::string written;
    if constexpr (std::is_same_v<T, bool>) {
      written = value ? "true" : "false";
    } else if constexpr (sizeof(T) == 1) {
      written = kx::information_model::opc::to_xml_string(value);
    } else {
      written = std::to_string(value);
    }
    kx::fuzz::check(kx::information_model::opc::from_xml_string<T>(written) == value, "integer reads back");
  } catch (const std::invalid_argument&) {
  }
}

template <typename T>
void floating(const std::string& text) {
  try {
    const T value = kx::information_model::opc::from_xml_string<T>(text);
    if (std::isinf(value)) {
      kx::fuzz::check(kx::information_model::opc::from_xml_string<T>(value > 0 ? "INF" : "-INF") == value,
                      "infinity reads back");
    }
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

KX_FUZZ_TARGET(opc_value_text) {
  const std::string text = kx::fuzz::text_of(data, size);
  integer_round_trip<bool>(text);
  integer_round_trip<signed char>(text);
  integer_round_trip<unsigned char>(text);
  integer_round_trip<short>(text);
  integer_round_trip<unsigned short>(text);
  integer_round_trip<int>(text);
  integer_round_trip<unsigned int>(text);
  integer_round_trip<long>(text);
  integer_round_trip<unsigned long>(text);
  floating<float>(text);
  floating<double>(text);
  return 0;
}

}  // namespace opc_value_text_fuzz

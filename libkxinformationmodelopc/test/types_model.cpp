/*
 * Builds a test model in memory. It holds an empty domain "Units/U1" and, under "Types", one
 * variable per value type the encoder writes, several of them at edge values. The root is handed
 * to InformationModel with a null second argument.
 */
#include "types_model.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::opc::test {

std::shared_ptr<InformationModel> make_types_model() {
  Domain root(pattern_type::ANY, "", std::nullopt);
  root.put_domain("Units/U1", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // Each name is joined under "Types", and the variable gets an empty second argument.
  const auto put = [&root](const char* name, Value value) {
    root.put_variable(Path("Types") / Path(name), Variable(std::move(value), ""), std::nullopt);
  };
  put("b", Value(true));
  put("s", Value(std::string("a<b&c")));
  put("d", Value(21.5));
  put("f", Value(0.1f));
  put("l", Value(std::int64_t{-5}));
  put("i", Value(std::int32_t{42}));
  put("by", Value(std::int8_t{-128}));
  // The value 200 lies above the int8 range, so the unsigned byte type is really needed.
  put("ub", Value(std::uint8_t{200}));
  put("dt", Value(date_time_from_iso8601_string("2024-03-05T14:07:09.500Z")));
  put("du", Value(Duration(1500)));
  put("p", Value(Path("Units/U1")));
  put("q", Value(SymbolInfo(symbol_list::QUALITY::uncertain)));
  put("ai", Value(std::vector<std::int32_t>{1, -2}));
  // The values cross 127 and 128, where unsigned bytes and their signed array encoding diverge.
  put("aub", Value(std::vector<std::uint8_t>{0, 127, 128, 255}));
  put("ab", Value(std::vector<bool>{true, false}));
  // An empty array, for writers that must emit an element with no items.
  put("ae", Value(std::vector<std::int32_t>{}));
  return std::make_shared<InformationModel>(root, nullptr);
}

} // namespace kx::information_model::opc::test

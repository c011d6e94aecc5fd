/*
 * Checks that json::detail::write_item yields exactly the text of json::to_json dumped with tab
 * indent, for the sample model widened with hard texts, edge numbers, full metadata and edge
 * timestamps, at depths 0, 1, 2 and the largest size_t. The second test checks which exception
 * types write_item throws for a link and for a variable with an empty Value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "item_writer.hpp"
#include "kx/information_model/json/item_json.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/testing/sample_model.hpp"

namespace {

using namespace kx::information_model;

// The reference text. nlohmann's dump indents one tab per level and keeps non-ASCII bytes
// unescaped (ensure_ascii false). It replaces invalid UTF-8 instead of throwing, so write_item
// must match all of these settings byte for byte.
std::string dumped(const Item& item, std::size_t depth) {
  return json::to_json(item, depth).dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

TEST(ItemWriterTest, WritesTheBytesOfTheDumpedDocument) {
  const auto model = kx::information_model::testing::make_sample_model();
  Domain& tree = model->get_information_tree();
  // Texts that need escapes or replacement, numbers at the edges, every metadata member.
  tree.put_domain("Odd", Domain(pattern_type::ANY, "quote \" back \\ tab \t nl \n \x01 \x7f \xc3\xa4 \xff", std::nullopt),
                  std::nullopt);
  // Adds a variable below Odd with the fixed second text and returns the stored variable, so
  // metadata can be set on it afterwards.
  const auto put = [&tree](const char* name, Value value) -> Variable& {
    return tree.put_variable(Path("Odd") / Path(name), Variable(std::move(value), "\xe2\x82\xac \xe2\x82"),
                             std::nullopt);
  };
  // Every byte to escape or replace at every place of a word, among the plain bytes next to them.
  for (const char special : {'"', '\\', '\x1f', '\x7f', '\x80'}) {
    // Positions 0 to 16 let the special byte replace a tilde, a space or a letter, so it meets
    // each kind of neighbour.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text = "~ a~ a~ a~ a~ a~ a";
      text[at] = special;
      // The byte is cast to unsigned char for the name, so '\x80' gives "escape128at5" even where
      // char is signed; '"' at 3 gives "escape34at3".
      put(("escape" + std::to_string(static_cast<unsigned char>(special)) + "at" + std::to_string(at)).c_str(),
          Value(text));
    }
  }
  // nlohmann dumps NaN and infinities as null, so both writers must agree on that.
  put("nan", Value(std::numeric_limits<double>::quiet_NaN()));
  put("inf", Value(-std::numeric_limits<double>::infinity()));
  put("big", Value(1e300));
  put("negzero", Value(-0.0));
  // 5e-324 is the smallest subnormal double and 3.0 must keep its fraction; the float maximum is
  // widened to double.
  put("tiny", Value(5e-324));
  put("whole", Value(3.0));
  put("fl", Value(std::numeric_limits<float>::max()));
  put("text", Value(std::string("\"\\\b\f\r\x1f\xed\xa0\x80 ok")));
  // The extremes of the signed and unsigned 64-bit kinds.
  put("min", Value(std::numeric_limits<std::int64_t>::min()));
  put("max", Value(std::numeric_limits<std::uint64_t>::max()));
  put("strings", Value(std::vector<std::string>{"a", "\xff", ""}));
  put("doubles", Value(std::vector<double>{0.1, std::nan("")}));
  put("symbols", Value(SymbolInfo(symbol_list::STATE::Off), {}));
  Variable& full = put("full", Value(21.5));
  full.set_writable(false);
  full.set_range(Range<Value>(Value(-1.0), Value(99.5)));
  full.set_delta(Delta<Value>(Value(0.5), Value(1.0)));
  // A negative digit count.
  full.set_fractional_digits(-3);
  full.set_default_value(Value(20.0));
  full.set_history_kind(symbol_list::HISTORY_KIND::historyAvailable);
  full.set_engineering_unit("\xc2\xb0" "C");
  // An empty domain with an empty description.
  tree.put_domain("Odd/empty", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // Timestamps at the edges of the calendar.
  const long long seconds[] = {0, 951782400, 951868799, 1709647629, 4102444799, 9223372035, -1, -2208988800};
  for (const long long second : seconds) {
    for (const long long nanoseconds : {0LL, 999999999LL, 1000000LL}) {
      // The sign is spelled out in the name: -1 with 1000000 ns gives "t1n1000000", and 0 with 0
      // ns gives "t0p0".
      Variable& stamped = put(("t" + std::to_string(second < 0 ? -second : second) + (second < 0 ? "n" : "p") +
                               std::to_string(nanoseconds)).c_str(),
                              Value(1.0));
      // The nanosecond count must fit int64: 9223372035 s plus 999999999 ns gives
      // 9223372035999999999, just under the int64 maximum.
      stamped.set_timestamp(TimePoint(std::chrono::nanoseconds(second * 1000000000LL + nanoseconds)));
    }
  }

  for (const char* path : {".", "Units/U1", "Odd", "Types", "Devices/D1", "Units/U1/Functions/Temp/SP", "Odd/full"}) {
    const Item& item = tree.get_item(path, false);
    // The largest size_t is deeper than any item, so the whole subtree is written.
    for (const std::size_t depth : {std::size_t{0}, std::size_t{1}, std::size_t{2}, static_cast<std::size_t>(-1)}) {
      EXPECT_EQ(json::detail::write_item(item, depth), dumped(item, depth)) << path << " depth " << depth;
    }
  }
}

TEST(ItemWriterTest, FailsAsTheDocumentDoes) {
  const auto model = kx::information_model::testing::make_sample_model();
  Domain& tree = model->get_information_tree();
  tree.put_link("Types/link", Link(Path("Types/b")), 0);
  // At depth 1 the children of Types are written, so the link is reached and refused.
  EXPECT_THROW(json::detail::write_item(tree.get_domain("Types"), 1), std::invalid_argument);
  // Depth 0 writes no children, so the link is never met.
  EXPECT_NO_THROW(json::detail::write_item(tree.get_domain("Types"), 0));
  tree.remove_link("Types/link");
  tree.put_variable("Types/unknown", Variable(Value(), ""), std::nullopt);
  // A variable holding a default Value is refused with logic_error once the link is gone.
  EXPECT_THROW(json::detail::write_item(tree.get_domain("Types"), 1), std::logic_error);
}

} // namespace

/*
 * Checks the nlohmann JSON that mj::to_json builds from items of the sample model. It covers the
 * valueType name and value form of each variable type, the metadata and value objects, and how the
 * depth argument limits children. It also checks the exceptions for links and for values with no
 * JSON form. Each test works on its own sample model and may add items to its tree.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kx/information_model/json/item_json.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/testing/sample_model.hpp"

namespace {

using namespace kx::information_model;
using Json = nlohmann::json;
namespace mj = kx::information_model::json;

class ItemJsonTest : public ::testing::Test {
protected:
  std::shared_ptr<InformationModel> model = kx::information_model::testing::make_sample_model();
  // tree refers into model, so it must stay declared after model; in the other order it would
  // dereference an empty pointer.
  Domain& tree = model->get_information_tree();
};

TEST_F(ItemJsonTest, EveryValueTypeHasItsTypeNameAndValueForm) {
  struct Case {
    const char* name;
    const char* value_type;
    const char* value;
  };
  // Each Types/<name> variable pairs its valueType with its dumped value: the float 0.1 shows the
  // nearest float with full double digits, byte is signed and unsignedByte is not, and a symbol
  // list names its list in the type.
  for (const Case& c : {Case{"b", "boolean", "true"},
                        Case{"s", "string", "\"a<b&c\""},
                        Case{"d", "double", "21.5"},
                        Case{"f", "float", "0.10000000149011612"},
                        Case{"l", "long", "-5"},
                        Case{"i", "int", "42"},
                        Case{"by", "byte", "-128"},
                        Case{"ub", "unsignedByte", "200"},
                        Case{"dt", "dateTime", "\"2024-03-05T14:07:09.500Z\""},
                        Case{"du", "duration", "\"PT1.500S\""},
                        Case{"p", "path", "\"Units/U1\""},
                        Case{"q", "symbollist/common.Quality", "\"uncertain\""},
                        Case{"ai", "seq/int", "[1,-2]"},
                        Case{"aub", "seq/unsignedByte", "[0,127,128,255]"},
                        Case{"ab", "seq/boolean", "[true,false]"},
                        Case{"ae", "seq/int", "[]"}}) {
    const Variable& variable = tree.get_variable(Path("Types") / Path(c.name));
    // The cast to Item selects the general overload; a depth of 2 adds nothing to a variable.
    const Json object = mj::to_json(static_cast<const Item&>(variable), 2);
    EXPECT_EQ(object.at("type"), "variable") << c.name;
    EXPECT_EQ(object.at("valueType"), c.value_type) << c.name;
    EXPECT_EQ(object.at("value").at("value").dump(), c.value) << c.name;
    // No optional metadata set: "eu" only.
    EXPECT_EQ(object.at("metadata").dump(), "{\"eu\":\"\"}") << c.name;
    EXPECT_EQ(object.at("value").at("limit"), "none");
    EXPECT_EQ(object.at("value").at("quality"), "good");
    // The timestamp is the same ISO 8601 text that to_iso8601_string gives, so the two must change
    // together.
    EXPECT_EQ(object.at("value").at("timestamp"), to_iso8601_string(variable.get_timestamp()));
  }
}

TEST_F(ItemJsonTest, SymbolArraysTakeTheListFromThePrototypeAlsoWhenEmpty) {
  // The prototype symbol names the list, so the array type is known even with no elements.
  const SymbolInfo prototype(symbol_list::ALARM_STATE::Idle);
  tree.put_variable("Types/as", Variable(Value(prototype, {SymbolInfo(symbol_list::ALARM_STATE::WarnHigh)}), ""),
                    std::nullopt);
  tree.put_variable("Types/aes", Variable(Value(prototype, {}), ""), std::nullopt);
  const Json filled = mj::to_json(static_cast<const Item&>(tree.get_variable("Types/as")), 0);
  EXPECT_EQ(filled.at("valueType"), "seq/symbollist/common.AlarmState");
  EXPECT_EQ(filled.at("value").at("value").dump(), "[\"WarnHigh\"]");
  const Json empty = mj::to_json(static_cast<const Item&>(tree.get_variable("Types/aes")), 0);
  EXPECT_EQ(empty.at("valueType"), "seq/symbollist/common.AlarmState");
  EXPECT_EQ(empty.at("value").at("value").dump(), "[]");
}

// Each property set here adds its key; dump sorts the keys, and whole doubles keep their .0.
TEST_F(ItemJsonTest, MetadataHoldsEverySetProperty) {
  Variable& variable = tree.get_variable("Types/d");
  variable.set_writable(false);
  variable.set_range(Range<Value>(Value(-1.0), Value(99.5)));
  variable.set_delta(Delta<Value>(Value(0.5), Value(1.0), Value(2.0)));
  variable.set_fractional_digits(2);
  variable.set_default_value(Value(20.0));
  variable.set_history_kind(symbol_list::HISTORY_KIND::historySuggested);
  variable.set_engineering_unit("degC");
  variable.set_quality(symbol_list::QUALITY::badSensorFailure);
  variable.set_limit(symbol_list::LIMIT::high);
  const Json object = mj::to_json(static_cast<const Item&>(variable), 0);
  EXPECT_EQ(object.at("metadata").dump(),
            "{\"defaultValue\":20.0,\"delta\":[0.5,1.0,2.0],\"eu\":\"degC\",\"fractionalDigits\":2,"
            "\"historyKind\":\"historySuggested\",\"range\":{\"max\":99.5,\"min\":-1.0},\"writable\":false}");
  EXPECT_EQ(object.at("value").at("quality"), "badSensorFailure");
  EXPECT_EQ(object.at("value").at("limit"), "high");

  // With one value the delta array has one element, so its length follows the values given.
  variable.set_delta(Delta<Value>(Value(0.5)));
  EXPECT_EQ(mj::to_json(static_cast<const Item&>(variable), 0).at("metadata").at("delta").dump(), "[0.5]");
}

TEST_F(ItemJsonTest, DepthCountsLevelsOfChildren) {
  const Item& root = tree;
  // Depth 0 gives the item alone, without a children key, but with its identity and absolute path.
  const Json alone = mj::to_json(root, 0);
  EXPECT_FALSE(alone.contains("children"));
  EXPECT_EQ(alone.at("patternType"), "common.System");
  EXPECT_EQ(alone.at("identity"), tree.get_identity()->as_string());
  EXPECT_EQ(alone.at("absolutePath"), tree.get_absolute_path().as_string());

  // Depth 2 reaches grandchildren, which themselves carry no children key.
  const Json two = mj::to_json(root, 2);
  ASSERT_TRUE(two.contains("children"));
  bool grandchildren = false;
  for (const Json& child : two.at("children")) {
    for (const Json& grandchild : child.value("children", Json::array())) {
      grandchildren = true;
      EXPECT_FALSE(grandchild.contains("children")) << grandchild.at("absolutePath");
    }
  }
  EXPECT_TRUE(grandchildren);

  // The whole tree; a domain without children never has "children".
  tree.put_domain("Empty", Domain(pattern_type::ANY, "nothing", std::nullopt), std::nullopt);
  // The largest size_t acts as no limit, giving the whole tree.
  const Json all = mj::to_json(root, static_cast<std::size_t>(-1));
  std::size_t variables = 0;
  std::function<void(const Json&)> walk = [&](const Json& item) {
    if (item.at("type") == "variable") {
      ++variables;
    } else if (item.contains("children")) {
      // A domain either has no children key or a non-empty array.
      EXPECT_FALSE(item.at("children").empty());
      for (const Json& child : item.at("children")) {
        walk(child);
      }
    }
  };
  walk(all);
  EXPECT_GT(variables, 40u);
  // A childless domain has no children key even when the depth allows three levels.
  const Json empty = mj::to_json(static_cast<const Item&>(tree.get_domain("Empty")), 3);
  EXPECT_FALSE(empty.contains("children"));
  EXPECT_EQ(empty.at("description"), "nothing");
}

TEST_F(ItemJsonTest, LinksAndValuesWithoutAFormFail) {
  // A link among the Types children makes serializing that domain fail with invalid_argument; the
  // inner catch checks the message and rethrows so EXPECT_THROW sees the type.
  tree.put_link("Types/link", Link(Path("Types/b")), 0);
  EXPECT_THROW(
      {
        try {
          mj::to_json(static_cast<const Item&>(tree.get_domain("Types")), 1);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Unknown item type");
          throw;
        }
      },
      std::invalid_argument);
  tree.remove_link("Types/link");
  // A default Value has no JSON form and raises logic_error with its own message.
  tree.put_variable("Types/unknown", Variable(Value(), ""), std::nullopt);
  EXPECT_THROW(
      {
        try {
          mj::to_json(static_cast<const Item&>(tree.get_variable("Types/unknown")), 0);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "Not implemented");
          throw;
        }
      },
      std::logic_error);
}

} // namespace

/*
 * Tests a collection pattern that keeps each element as a child domain and counts every put and
 * removal in an int variable named DomainVersion. Two collection types are used: Elements keeps
 * its elements directly in its own domain, and NestedElements keeps them in a child domain
 * "Items". The fixture builds a model whose root holds a copy of a new Elements domain, and
 * stored() returns that copy. Most tests wrap the copy in views and then check the counter, the
 * stored copies, failures that leave the elements unchanged, the wrap constructor, and the order
 * and selection of iteration.
 */
#include "kx/information_model/pattern/collection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 26;

// An element pattern accepting common.Component and what derives from it.
class Element : public Pattern {
public:
  // names_of reads this string variable to tell elements apart, and the JSON checks expect it as
  // "ItemName".
  static inline const Path PATH_ITEM_NAME{"ItemName"};
  // Builds a new component pattern with an empty description and no identity, then adds ItemName
  // to its domain.
  explicit Element(const std::string& item_name) : Pattern(pattern_type::COMPONENT, "", std::nullopt) {
    get_domain().put_variable(PATH_ITEM_NAME, Var<std::string>(item_name, "").get_variable(), std::nullopt);
  }
  // The wrap constructor gives a view of an existing domain. It checks that COMPONENT is a base of
  // the domain's type, so get("location") in the iteration test throws InapplicablePattern.
  Element(Domain& domain) : Pattern(domain, pattern_type::COMPONENT) {}
  std::string item_name() { return Var<std::string>(get_domain().get_variable(PATH_ITEM_NAME)).get(); }
};

// The collection kept in the pattern's own domain; iteration decides by the element type.
class Elements : public Pattern, public Collection<Elements, Element> {
public:
  // Pattern is listed first among the bases, so its domain is built before Collection receives it.
  // The path "." makes the elements direct children of that domain.
  Elements() : Pattern(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), Collection(get_domain(), ".") {}
  // Wrapping an existing domain adds a DomainVersion counter if the domain has none, as
  // WrapAddsAMissingCounterAndChecksTheType shows.
  Elements(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_COMPONENT), Collection(get_domain(), ".") {}

  // Collection uses this as the type that elements must derive from. In the iteration test it
  // keeps the device child "f" and skips the location and vendor.Thing children and the plain
  // variable.
  static const std::optional<pattern_type::PatternType>& element_pattern_type() {
    static const std::optional<pattern_type::PatternType> type = pattern_type::COMPONENT;
    return type;
  }

  bool has(const Name& name) const { return has_element(name); }
  Element get(const Name& name) { return get_element(name); }
  // Returns a view of the stored copy, not of the argument, so writes through the result change
  // the collection only.
  Element put(const Name& name, const Element& element) { return put_element(name, element); }
  // order sets the child's order. Elements put without it get 1073741823, and equal orders iterate
  // by name: a and c (3) come before b (5), and then d before e, even though e was put first.
  Element put(const Name& name, const Element& element, int order) { return put_element(name, element, order); }
  void remove(const Name& name) { remove_element(name); }
};

// The collection kept in a child domain "Items"; iteration probes each element's wrap.
class NestedElements : public Pattern, public Collection<NestedElements, Element> {
public:
  // Name of the child domain that holds the elements.
  static inline const Path PATH_ITEMS{"Items"};
  // make_items runs before Collection is built, so the "Items" domain already exists when
  // Collection is given the own domain and PATH_ITEMS.
  NestedElements() : Pattern(pattern_type::CONTACTS, "", std::nullopt), Collection(make_items(get_domain()), PATH_ITEMS) {}
  // Expects "Items" to be present already in the wrapped domain.
  NestedElements(Domain& domain) : Pattern(domain, pattern_type::CONTACTS), Collection(get_domain(), PATH_ITEMS) {}

  Element put(const Name& name, const Element& element) { return put_element(name, element); }

private:
  // Adds an empty "Items" collection domain, whose counter appears as /Items/DomainVersion, and
  // returns the own domain for the Collection base.
  static Domain& make_items(Domain& own) {
    own.put_domain(PATH_ITEMS, Domain(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), std::nullopt);
    return own;
  }
};

// Lists "name=ItemName" in iteration order, so comparing the vectors checks both which children
// are selected and their order.
template <typename C>
std::vector<std::string> names_of(C& collection) {
  std::vector<std::string> names;
  for (Element element : collection) {
    names.push_back(element->get_name().as_string() + "=" + element.item_name());
  }
  return names;
}

class PatternCollectionTest : public ::testing::Test {
protected:
  PatternCollectionTest() : model(make_root(), nullptr) {}

  static Domain make_root() {
    Domain root(pattern_type::SYSTEM, "", std::nullopt);
    // Elements() is a temporary whose domain, holding only the counter at 0, is stored under
    // "Elements".
    root.put_domain("Elements", Elements().get_domain(), std::nullopt);
    return root;
  }

  // Returns the copy held in the model's tree, which the tests wrap in views.
  Domain& stored() { return model.get_information_tree().get_domain("Elements"); }

  InformationModel model;
};

TEST_F(PatternCollectionTest, NewCollectionsHoldOnlyTheCounter) {
  // The counter is the only content: value 0 and order 2147483647, the largest int32, so it sorts
  // after any element.
  EXPECT_EQ(document_of(Elements().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "patternType": "common.Collection[common.Component]"},
    "/DomainVersion": {"type": "variable", "valueType": "int", "value": 0, "order": 2147483647}})"));
  // For the nested form, the counter lives in "Items" and not in the pattern's own domain.
  EXPECT_EQ(document_of(NestedElements().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "patternType": "common.Contacts"},
    "/Items": {"type": "domain", "patternType": "common.Collection[common.Component]"},
    "/Items/DomainVersion": {"type": "variable", "valueType": "int", "value": 0, "order": 2147483647}})"));
}

TEST_F(PatternCollectionTest, PutsAndRemovalsCountAndStoreCopies) {
  Elements elements(stored());
  std::vector<Value> previous;
  // Records the previous counter value on each change. The four changes below (put a, put b,
  // replace a, remove b) therefore record 0, 1, 2 and 3.
  stored().get_variable("DomainVersion").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  Element original("first");
  Element put = elements.put("a", original);
  // Writes through the view returned by put, which reaches the stored copy and leaves original
  // unchanged.
  put->get_variable("ItemName") = Value("stored");
  EXPECT_EQ(original.item_name(), "first") << "the collection holds a copy";
  EXPECT_EQ(elements.get("a").item_name(), "stored");

  elements.put("b", Element("b"));
  elements.put("a", Element("replaced"));
  elements.remove("b");
  EXPECT_EQ(version_of(stored()), 4);
  EXPECT_EQ(previous, (std::vector<Value>{Value(0), Value(1), Value(2), Value(3)}));
  EXPECT_TRUE(elements.has("a"));
  EXPECT_FALSE(elements.has("b"));
  EXPECT_EQ(elements.get("a").item_name(), "replaced");
  EXPECT_EQ(document_of(stored().get_domain("a"), DOCUMENT), json::parse(R"({
    "/Elements/a": {"type": "domain", "patternType": "common.Component"},
    "/Elements/a/ItemName": {"type": "variable", "valueType": "string", "value": "replaced"}})"))
      << "elements have the element order, which the JSON form does not write";
  // Element order comes from put_element. Flags 26 omit order from the JSON, so it is checked
  // here.
  EXPECT_EQ(stored().get_domain("a").get_order(), 1073741823);

  // Removing an absent name counts first, then fails; getting one does not count.
  EXPECT_THROW(elements.remove("b"), PathNotFoundException);
  // The count went from 4 to 5 even though nothing was removed.
  EXPECT_EQ(version_of(stored()), 5);
  EXPECT_THROW(elements.get("b"), PathNotFoundException);
  EXPECT_EQ(version_of(stored()), 5);
}

TEST_F(PatternCollectionTest, CounterWrapsAndFailuresLeaveTheElements) {
  Elements elements(stored());
  // Sets the counter to INT32_MAX, so the next put wraps it to INT32_MIN. That value is written as
  // -2147483647 - 1 because 2147483648 does not fit in an int literal.
  stored().get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  elements.put("a", Element("a"));
  EXPECT_EQ(version_of(stored()), -2147483647 - 1);

  // The counter's own name is refused before counting.
  for (const auto& attempt : {std::function<void()>([&] { elements.put("DomainVersion", Element("x")); }),
                              std::function<void()>([&] { elements.remove("DomainVersion"); })}) {
    // The reserved name is rejected before the count, so the counter stays at INT32_MIN and is not
    // removed.
    EXPECT_EQ(error_of<std::invalid_argument>(attempt), "Invalid collection element name: DomainVersion");
    EXPECT_EQ(version_of(stored()), -2147483647 - 1);
    EXPECT_TRUE(stored().has_variable("DomainVersion"));
  }

  // A counter of another type, or none, stops the put and the removal.
  stored().put_variable("DomainVersion", Variable(Value("text"), ""), 2147483647);
  // With the counter replaced by a string variable, puts and removals throw BadValueTypeException.
  // After it is deleted they throw PathNotFoundException, and in both cases b is never added and a
  // stays.
  EXPECT_THROW(elements.put("b", Element("b")), BadValueTypeException);
  EXPECT_THROW(elements.remove("a"), BadValueTypeException);
  stored().remove_variable("DomainVersion");
  EXPECT_THROW(elements.put("b", Element("b")), PathNotFoundException);
  EXPECT_THROW(elements.remove("a"), PathNotFoundException);
  EXPECT_FALSE(elements.has("b"));
  EXPECT_TRUE(elements.has("a"));
}

TEST_F(PatternCollectionTest, WrapAddsAMissingCounterAndChecksTheType) {
  Domain& bare = model.get_information_tree().put_domain(
      "Bare", Domain(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), std::nullopt);
  // Wrapping a bare collection domain adds a counter at 0 with the largest order. A second wrap
  // keeps the existing value, 7.
  Elements wrapped(bare);
  EXPECT_EQ(version_of(bare), 0);
  EXPECT_EQ(bare.get_variable("DomainVersion").get_order(), 2147483647);
  bare.get_variable("DomainVersion") = Value(std::int32_t{7});
  Elements again(bare);
  EXPECT_EQ(version_of(bare), 7);

  Domain& other = model.get_information_tree().put_domain(
      "Other", Domain(pattern_type::COLLECTION_DEVICE, "", std::nullopt), std::nullopt);
  // The type check comes before the counter is added, so the device collection keeps no
  // DomainVersion.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Elements{other}; }),
            "Inapplicable pattern: common.Collection[common.Component]");
  EXPECT_FALSE(other.has_variable("DomainVersion"));
}

TEST_F(PatternCollectionTest, IterationFollowsTheChildOrderAndSkipsForeignChildren) {
  Elements elements(stored());
  elements.put("b", Element("B"), 5);
  elements.put("a", Element("A"), 3);
  elements.put("c", Element("C"), 3);
  elements.put("e", Element("E"));
  elements.put("d", Element("D"));
  Domain device(pattern_type::DEVICE, "", std::nullopt);
  device.put_variable("ItemName", Variable(Value("F"), ""), std::nullopt);
  stored().put_domain("f", device, std::nullopt);
  stored().put_domain("location", Domain(pattern_type::LOCATION, "", std::nullopt), std::nullopt);
  // A child with an unregistered type, even one with a low order, is skipped by iteration, because
  // COMPONENT is not a base of it.
  stored().put_domain("unknown", Domain(pattern_type::PatternType("vendor.Thing"), "", std::nullopt), 1);
  stored().put_variable("variable", Variable(Value(1.0), ""), 0);
  EXPECT_EQ(names_of(elements), (std::vector<std::string>{"a=A", "c=C", "b=B", "d=D", "e=E", "f=F"}));
  EXPECT_THROW(elements.get("location"), pattern_type::InapplicablePattern);

  // Iteration yields views: `*it++` returns "a" and moves to "c", and a write through first is
  // seen by a fresh begin().
  auto it = elements.begin();
  Element first = *it;
  EXPECT_EQ((*it++)->get_name().as_string(), "a");
  EXPECT_EQ((*it)->get_name().as_string(), "c");
  first->get_variable("ItemName") = Value("changed");
  EXPECT_EQ((*elements.begin()).item_name(), "changed") << "a view of the stored element";

  Elements empty;
  // A collection holding only its counter iterates as empty.
  EXPECT_EQ(empty.begin(), empty.end());

  // Probing through the wrap constructor gives the same selection.
  NestedElements nested;
  // The "y" location child added directly under Items is skipped, and because it bypasses
  // put_element the counter shows only the two puts, 2.
  nested.put("x", Element("X"));
  nested->get_domain("Items").put_domain("y", Domain(pattern_type::LOCATION, "", std::nullopt), std::nullopt);
  nested.put("z", Element("Z"));
  EXPECT_EQ(names_of(nested), (std::vector<std::string>{"x=X", "z=Z"}));
  EXPECT_EQ(version_of(nested->get_domain("Items")), 2);
}

}  // namespace
}  // namespace kx::information_model::pattern

/*
 * Tests the wrapper layer: DomainWrapper, VariableWrapper and Pattern either own an item or view
 * one that is held elsewhere by shared ownership. Copying makes a view, moving carries ownership,
 * and assigning from a named wrapper turns the target into a view and destroys what it owned. A
 * view whose item is gone throws std::bad_weak_ptr on each access. The fixture tree holds a DEVICE
 * domain "Device" with Name "Lab 1", and the tests also cover the type check made when wrapping,
 * new owned patterns, and the variable forwarders.
 */
#include "kx/information_model/pattern/pattern.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/detail/item_wrapper.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::information_model::pattern {
namespace {

using detail::DomainWrapper;
using detail::ItemWrapper;
using detail::VariableWrapper;
using kx::testsupport::error_of;

// A model whose root holds a device domain with one variable, reached through views.
class PatternFrameworkTest : public ::testing::Test {
protected:
  PatternFrameworkTest() : model(make_root(), nullptr) {}

  static Domain make_root() {
    Domain root(pattern_type::SYSTEM, "", std::nullopt);
    // put_domain returns the stored child, so the variable is added to the copy inside the root.
    root.put_domain("Device", Domain(pattern_type::DEVICE, "", std::nullopt), std::nullopt)
        .put_variable("Name", Variable(Value("Lab 1"), ""), std::nullopt);
    return root;
  }

  Domain& tree() { return model.get_information_tree(); }

  InformationModel model;
};

TEST_F(PatternFrameworkTest, ViewOfAnItemWithoutSharedOwnershipIsEmpty) {
  Domain on_stack(pattern_type::ANY, "", std::nullopt);
  // The stack domain has no shared owner, so the view cannot lock it and every access throws
  // std::bad_weak_ptr.
  const DomainWrapper view(on_stack);
  EXPECT_FALSE(view.is_available());
  EXPECT_THROW(view.get_domain(), std::bad_weak_ptr);
  EXPECT_THROW(view.lock_shared(), std::bad_weak_ptr);
}

TEST_F(PatternFrameworkTest, CopyIsAViewAndMoveKeepsOwnership) {
  // Held in an optional so the moved-from wrapper can be destroyed later with reset().
  std::optional<DomainWrapper> owner(std::in_place, pattern_type::DEVICE, "owned", std::nullopt);
  DomainWrapper copy(*owner);
  copy->set_description("changed through the copy");
  EXPECT_EQ((*owner)->get_description(), "changed through the copy");

  // The move takes ownership. The source becomes an empty view, while the copy still sees the
  // domain because moved owns it.
  DomainWrapper moved(std::move(*owner));
  EXPECT_FALSE(owner->is_available());
  EXPECT_THROW(owner->get_domain(), std::bad_weak_ptr);
  EXPECT_TRUE(moved.is_available());
  EXPECT_TRUE(copy.is_available());

  owner.reset();
  EXPECT_TRUE(copy.is_available()) << "the moved wrapper still owns the domain";
  { DomainWrapper gone = std::move(moved); }
  // The block destroyed the last owner, so the copy has expired.
  EXPECT_FALSE(copy.is_available());
  EXPECT_THROW(copy.get_domain(), std::bad_weak_ptr);
}

TEST_F(PatternFrameworkTest, AssigningANamedWrapperMakesAViewAndReleasesTheOldItem) {
  DomainWrapper source(pattern_type::DEVICE, "source", std::nullopt);
  DomainWrapper target(pattern_type::UNIT, "target", std::nullopt);
  const DomainWrapper old_view(target);
  ASSERT_TRUE(old_view.is_available());

  // source is named, so target becomes a view of source's domain, and target's own UNIT domain is
  // destroyed, expiring old_view.
  target = source;
  EXPECT_FALSE(old_view.is_available()) << "the target's own domain was destroyed";
  EXPECT_EQ(target->get_description(), "source");
  target->set_description("seen by the owner");
  EXPECT_EQ(source->get_description(), "seen by the owner");

  // From a temporary the ownership moves.
  target = DomainWrapper(pattern_type::UNIT, "temporary", std::nullopt);
  // Assigning a temporary moves its ownership into target, so this view outlives the later
  // replacement of source.
  const DomainWrapper view(target);
  source = DomainWrapper(pattern_type::ANY, "", std::nullopt);
  EXPECT_TRUE(view.is_available());
  EXPECT_EQ(view->get_description(), "temporary");
}

TEST_F(PatternFrameworkTest, StoredCopyAndOwnerAreIndependent) {
  Pattern created(pattern_type::DEVICE, "new", std::nullopt);
  created->put_variable("Name", Variable(Value("before"), ""), std::nullopt);
  // put_domain stores a copy, so the owner and the stored domain change independently and the
  // owner stays parentless.
  Domain& stored = tree().put_domain("Other", created.get_domain(), std::nullopt);

  created->get_variable("Name") = Value("owner");
  Pattern view(stored, pattern_type::DEVICE);
  view->get_variable("Name") = Value("stored");
  EXPECT_EQ(created->get_variable("Name").get_value(), Value("owner"));
  EXPECT_EQ(stored.get_variable("Name").get_value(), Value("stored"));
  EXPECT_FALSE(created->get_parent());
}

TEST_F(PatternFrameworkTest, ViewOfARemovedDomainThrowsOnEveryAccess) {
  Pattern device(tree().get_domain("Device"), pattern_type::DEVICE);
  VariableWrapper name(tree().get_variable("Device/Name"));
  ASSERT_TRUE(device.is_available());
  // Removing the domain expires the views of it and of its variable, and even check_pattern_type
  // and insert_on_changed then throw std::bad_weak_ptr.
  tree().remove_domain("Device");

  EXPECT_FALSE(device.is_available());
  EXPECT_FALSE(name.is_available());
  EXPECT_THROW(device.get_domain(), std::bad_weak_ptr);
  EXPECT_THROW(device->get_pattern_type(), std::bad_weak_ptr);
  EXPECT_THROW(device.lock(), std::bad_weak_ptr);
  EXPECT_THROW(device.check_pattern_type(pattern_type::ANY), std::bad_weak_ptr);
  EXPECT_THROW(name.get_timestamp(), std::bad_weak_ptr);
  EXPECT_THROW(name.set_writable(true), std::bad_weak_ptr);
  EXPECT_THROW(name.insert_on_changed("x", [](const Variable&, const Value&) {}), std::bad_weak_ptr);
}

TEST_F(PatternFrameworkTest, WrapChecksTheExpectedType) {
  Domain& device = tree().get_domain("Device");
  struct Case {
    std::optional<pattern_type::PatternType> expected;
    std::string failure;
  };
  const Case cases[] = {
      {std::nullopt, "<no exception>"},
      {pattern_type::DEVICE, "<no exception>"},
      {pattern_type::COMPONENT, "<no exception>"},
      {pattern_type::ANY, "<no exception>"},
      {pattern_type::SYSTEM, "Inapplicable pattern: common.System"},
      {pattern_type::COLLECTION_DEVICE, "Inapplicable pattern: common.Collection[common.Device]"},
  };
  // Wrapping succeeds when the expected type is absent or is a base of the domain's type (DEVICE,
  // COMPONENT, ANY). Otherwise the message names the expected type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected ? c.expected->get_name() : "none");
    EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Pattern(device, c.expected); }), c.failure);
  }
  Domain component(pattern_type::COMPONENT, "", std::nullopt);
  // A COMPONENT domain cannot be wrapped as DEVICE: the domain's type must derive from the
  // expected type, not the reverse.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Pattern(component, pattern_type::DEVICE); }),
            "Inapplicable pattern: common.Device");
  // The static check looks only at its arguments.
  EXPECT_NO_THROW(Pattern::check_pattern_type(pattern_type::FUNCTION, pattern_type::TIMER_FUNCTION));
  // The first argument is the expected base and the second the actual type, so FUNCTION then
  // TIMER_FUNCTION passes and the reverse throws.
  EXPECT_THROW(Pattern::check_pattern_type(pattern_type::TIMER_FUNCTION, pattern_type::FUNCTION),
               pattern_type::InapplicablePattern);
  // The member check tests the wrapped domain's own type, DEVICE, even when the wrap itself
  // checked nothing.
  Pattern view(device, std::nullopt);
  EXPECT_NO_THROW(view.check_pattern_type(pattern_type::COMPONENT));
  EXPECT_THROW(view.check_pattern_type(pattern_type::UNIT), pattern_type::InapplicablePattern);
}

TEST_F(PatternFrameworkTest, NewPatternOwnsAParentlessDomainWithItsOwnLock) {
  // A new pattern builds a domain from the type, description and identity, with no children and no
  // parent.
  Pattern created(pattern_type::UNIT, "a unit", Identity(pattern_type::UNIT, "maker", "1"));
  EXPECT_EQ(created->get_pattern_type(), pattern_type::UNIT);
  EXPECT_EQ(created->get_description(), "a unit");
  EXPECT_EQ(created->get_identity(), Identity(pattern_type::UNIT, "maker", "1"));
  EXPECT_TRUE(created->is_empty());
  EXPECT_EQ(created->get_parent(), nullptr);
  created.lock();
  created.lock_shared();
  created.unlock_shared();
  created.unlock();
}

TEST_F(PatternFrameworkTest, VariableForwardersReachTheVariable) {
  VariableWrapper name(tree().get_variable("Device/Name"));
  Variable& variable = tree().get_variable("Device/Name");
  name.set_engineering_unit("m");
  name.set_writable(false);
  name.set_fractional_digits(2);
  name.set_default_value(Value("default"));
  EXPECT_EQ(variable.get_engineering_unit(), "m");
  EXPECT_EQ(name.get_writable(), std::optional<bool>(false));
  EXPECT_EQ(name.get_fractional_digits(), std::optional<int>(2));
  // The default value must match the variable's string type, so a double is refused.
  EXPECT_THROW(name.set_default_value(Value(1.0)), BadValueTypeException);

  std::vector<std::string> calls;
  EXPECT_TRUE(name.insert_on_changed("a", [&](const Variable& v, const Value& previous) {
    calls.push_back(v.get_value().get<std::string>() + " after " + previous.get<std::string>());
  }));
  // A duplicate key returns false and keeps the first callback, so only one call is recorded
  // below.
  EXPECT_FALSE(name.insert_on_changed("a", [&](const Variable&, const Value&) { calls.push_back("second"); }));
  EXPECT_TRUE(name.has_on_changed("a"));
  // Resetting to the default fires the callback with the new value "default" and the previous
  // value "Lab 1".
  name.reset_to_default_value();
  EXPECT_EQ(calls, std::vector<std::string>{"default after Lab 1"});
  EXPECT_FALSE(name.remove_on_changed("never registered"));
  EXPECT_TRUE(name.remove_on_changed("a"));

  VariableWrapper fresh(Value(1.0), "");
  // A variable created without a default refuses to reset.
  EXPECT_EQ(error_of<std::logic_error>([&] { fresh.reset_to_default_value(); }), "Default value not set");
}

}  // namespace
}  // namespace kx::information_model::pattern

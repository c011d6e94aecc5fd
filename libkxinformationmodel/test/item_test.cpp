/*
 * Tests Domain as a tree of variables, links and sub-domains addressed by slash-separated paths.
 * It also covers how links are resolved, how absolute paths come from the nearest identified
 * domain, and how InformationModel holds its own tree. Putting an item creates any missing
 * intermediate domains and stores a copy independent of the argument. A getter for the wrong kind
 * throws std::bad_cast, and a missing element throws PathNotFoundException. Links are followed
 * pass by pass, relative to the link itself or from the root, and cycles end in
 * PathNotFoundException. Writes in one model reach neither another model built from the same root
 * nor that root, and their locks are separate.
 */
#include "kx/information_model/structure/domain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/invalid_absolute_path_exception.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using namespace kx::information_model;

// Identity given to /A in the absolute path test; it appears verbatim in the expected prefix
// there.
const std::string IDENTITY_TEXT = "069ec80b-b9d3-5e66-b267-96c7e2743770";

// Builds a domain of pattern ANY with no order.
Domain any_domain(std::string description = "") { return Domain(pattern_type::ANY, std::move(description), std::nullopt); }

// Collects names in the order get_children yields them; the expected lists below rely on that
// order, such as "X" before "a" and "l" before "v".
std::vector<std::string> child_names(const Tree& tree) {
  std::vector<std::string> names;
  for (const auto& entry : tree.get_children()) {
    names.push_back(entry.name.as_string());
  }
  return names;
}

// Turns the outcome of a call into text. std::bad_cast derives from std::exception, so it must be
// caught first; it maps to a fixed word because its what() text varies by library. A call that
// returns normally gives "no failure".
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::bad_cast&) {
    return "bad_cast";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(DomainTest, PutVariableCreatesAnyDomainsAndStoresACopy) {
  Domain root = any_domain();
  Variable v(Value(std::int32_t{7}), "seven");
  // put_variable returns the stored variable, not the argument, and the two intermediate domains
  // appear as bare ANY domains without description or identity.
  Variable& stored = root.put_variable("A/B/x", v, std::nullopt);
  EXPECT_NE(&stored, &v);
  EXPECT_EQ(&root.get_variable("A/B/x"), &stored);
  EXPECT_EQ(stored.get_path().as_string(), "/A/B/x");
  EXPECT_EQ(stored.get_description(), "seven");
  for (const char* path : {"A", "A/B"}) {
    SCOPED_TRACE(path);
    const Domain& created = root.get_domain(path);
    EXPECT_EQ(created.get_pattern_type(), pattern_type::ANY);
    EXPECT_EQ(created.get_description(), "");
    EXPECT_FALSE(created.get_identity());
  }
  // The stored copy is independent of the original.
  stored = Value(std::int32_t{8});
  // Assigning a Value to a Variable replaces its value. The original keeps 7 and has no parent,
  // since it was never inserted.
  EXPECT_EQ(v.get_value(), Value(std::int32_t{7}));
  EXPECT_EQ(v.get_parent(), nullptr);
}

TEST(DomainTest, PutDomainOfTheSameTreeStoresItAsItWasBefore) {
  Domain root = any_domain();
  root.put_variable("A/a", Variable(Value(std::int32_t{1}), ""), std::nullopt);
  Domain& a = root.get_domain("A");
  // Storing A inside itself uses A as it was before the call: X/Y gets only "a", not the new X, so
  // the copy does not recurse.
  a.put_domain("X/Y", a, std::nullopt);
  EXPECT_EQ(child_names(a), (std::vector<std::string>{"X", "a"}));
  EXPECT_EQ(child_names(a.get_domain("X/Y")), (std::vector<std::string>{"a"}));

  // An ancestor stored below a missing intermediate domain is not grown by it either.
  root.get_domain("A").put_domain("/A/N/Copy", root.get_domain("A"), 4);
  // Although called on A, the absolute path starts at the root. The missing N is created, yet the
  // copy taken from A lacks N and keeps order 4.
  EXPECT_EQ(child_names(root.get_domain("A/N/Copy")), (std::vector<std::string>{"X", "a"}));
  EXPECT_EQ(root.get_domain("A/N/Copy").get_order(), 4);
}

TEST(DomainTest, DeepCopiesShareNothing) {
  Domain root = any_domain();
  root.put_variable("A/x", Variable(Value(1.5), ""), 3);
  root.put_link("A/l", Link(Path("x")), 1);
  // clone returns a base pointer. The copy's variables and links are separate from root's, orders
  // are kept, and the copy is its own root.
  const auto copy = std::static_pointer_cast<Domain>(root.clone());
  copy->get_variable("A/x") = Value(2.5);
  copy->remove_link("A/l");
  EXPECT_EQ(root.get_variable("A/x").get_value(), Value(1.5));
  EXPECT_TRUE(root.has_link("A/l"));
  EXPECT_EQ(root.get_variable("A/x").get_order(), 3);
  EXPECT_EQ(copy->get_variable("A/x").get_order(), 3);
  EXPECT_EQ(copy->get_root(), copy.get());
}

TEST(DomainTest, TypedAccessAndItsFailures) {
  Domain root = any_domain();
  root.put_variable("A/v", Variable(Value(true), ""), std::nullopt);
  root.put_link("A/l", Link(Path("v")), 0);

  EXPECT_TRUE(root.has_domain("A"));
  EXPECT_TRUE(root.has_variable("A/v"));
  EXPECT_TRUE(root.has_link("A/l"));
  EXPECT_FALSE(root.has_domain("A/v"));
  EXPECT_FALSE(root.has_variable("A/l"));
  EXPECT_FALSE(root.has_variable("A/nope"));
  EXPECT_FALSE(root.get_domain("A").is_empty());

  struct Case {
    const char* what;
    std::function<void()> call;
    std::string failure;
  };
  // Each wrong call throws without changing anything. A missing path is reported as written,
  // relative or absolute, and the empty-path messages differ between calls.
  const std::vector<Case> cases = {
      {"get_domain of a variable", [&] { root.get_domain("A/v"); }, "bad_cast"},
      {"get_variable of a link", [&] { root.get_variable("A/l"); }, "bad_cast"},
      {"get_link of a domain", [&] { root.get_link("A"); }, "bad_cast"},
      {"remove_domain of a variable", [&] { root.remove_domain("A/v"); }, "bad_cast"},
      {"remove_variable of a missing node", [&] { root.remove_variable("A/nope"); }, "Path not found: A/nope"},
      {"get_variable through a missing domain", [&] { root.get_variable("/B/v"); }, "Path not found: /B/v"},
      {"fill_domain through a variable", [&] { root.fill_domain("A/v/x/y"); }, "bad_cast"},
      {"put_variable below a variable", [&] { root.put_variable("A/v/x", Variable(Value(1.0), ""), 1); }, "bad_cast"},
      {"put_variable at the empty path", [&] { root.put_variable("", Variable(Value(1.0), ""), 1); },
       "Path cannot be empty."},
      {"fill_domain of the empty path", [&] { root.fill_domain(""); }, "Path cannot be empty."},
      {"put_domain at the root", [&] { root.put_domain("/", any_domain(), std::nullopt); },
       "Path cannot be empty or root."},
      {"has_domain of the empty path", [&] { root.has_domain(""); }, "Path cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(c.call), c.failure);
  }
  // The failures changed nothing; a missing last element is no error for remove_tree.
  root.remove_tree("A/nope");
  EXPECT_EQ(child_names(root.get_domain("A")), (std::vector<std::string>{"l", "v"}));

  // Each remove call names its kind; after these three the root has no children.
  root.remove_variable("A/v");
  root.remove_link("A/l");
  root.remove_domain("A");
  EXPECT_TRUE(root.is_empty());
}

class LinkTest : public ::testing::Test {
protected:
  // Builds /A holding domain D with variable y, plus eight links of different kinds, each with
  // order 0.
  void SetUp() override {
    root.put_variable("/A/D/y", Variable(Value("hi"), ""), std::nullopt);
    root.put_link("/A/L", Link(Path("../D")), 0);         // relative: its first ".." reaches /A
    root.put_link("/A/Abs", Link(Path("/A/D")), 0);       // absolute
    root.put_link("/A/Chain", Link(Path("../L")), 0);     // a link to a link
    root.put_link("/A/S", Link(Path(".")), 0);            // itself
    root.put_link("/A/E", Link(Path()), 0);               // empty target
    root.put_link("/A/C1", Link(Path("../C2")), 0);       // C1 -> C2 -> C1
    root.put_link("/A/C2", Link(Path("../C1")), 0);
    root.put_link("/A/Lost", Link(Path("../D/nope")), 0);
  }

  Domain root = any_domain();
};

TEST_F(LinkTest, PathsResolveThroughLinks) {
  const Domain& a = root.get_domain("A");
  struct Case {
    const char* path;
    std::string result;  // path of the resolved item, or the failure text
  };
  // Each pass follows one link, and a failure names the path left in the failing pass; for
  // example, "L/nope" reports "nope" after L has turned into /A/D.
  const std::vector<Case> cases = {
      {"L", "/A/D"},
      {"L/y", "/A/D/y"},
      {"Abs/y", "/A/D/y"},
      {"/A/Abs/y", "/A/D/y"},
      {"Chain/y", "/A/D/y"},
      {"L/../D/y", "/A/D/y"},
      {"S", "/A/S"},
      {"D/y", "/A/D/y"},
      {"", "/A"},
      {"E", "Path not found: E"},      // the path of the pass that met the link
      {"E/y", "Path not found: E/y"},
      {"L/nope", "Path not found: nope"},
      {"Lost", "Path not found: nope"},
      {"C1", "Path not found: ../C1"},  // the pass after the last one allowed
      {"C1/y", "Path not found: ../C1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string result;
    try {
      // get_item resolves the path from a, following links on the way.
      result = a.get_item(Path(c.path), false).get_path().as_string();
    } catch (const PathNotFoundException& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
  // From the link itself: an empty path leads where the link leads.
  EXPECT_EQ(&root.get_link("A/L").get_item(Path(), false), &root.get_domain("A/D"));
  // A link resolving its own target may be the result.
  EXPECT_EQ(&root.get_link("A/S").get_item(Path("."), true), &root.get_link("A/S"));
}

// The absolute path is built from the identity of the nearest identified ancestor, then
// "/v2/items/", that domain's pattern type, and the path below it.
TEST(AbsolutePathTest, FromTheNearestIdentifiedDomain) {
  Domain root = any_domain();
  root.put_variable("/A/B/x", Variable(Value(1.0), ""), std::nullopt);
  root.put_variable("/Z/y", Variable(Value(std::int32_t{0}), ""), std::nullopt);
  root.get_domain("A").set_identity(Identity(IDENTITY_TEXT));

  const std::string prefix = "solvanta:///" + IDENTITY_TEXT + "/v2/items/common.Any/";
  EXPECT_EQ(root.get_variable("/A/B/x").get_absolute_path().as_string(), prefix + "B/x");
  EXPECT_EQ(root.get_domain("/A/B").get_absolute_path().as_string(), prefix + "B");
  // The identified domain itself has the empty relative path.
  const AbsolutePath own = root.get_domain("A").get_absolute_path();
  EXPECT_EQ(own.as_string(), prefix);
  EXPECT_TRUE(own.get_relative_path().is_empty());

  // /Z/y has no identified ancestor, so it has no absolute path, and the error quotes its path
  // from the root.
  EXPECT_EQ(failure_of([&] { root.get_variable("/Z/y").get_absolute_path(); }),
            "Invalid absolute path. Relative path: /Z/y");
  // From /A/B/x, three ".." steps go up through B and A to the root, then down to Z/y.
  EXPECT_EQ(root.get_variable("/A/B/x").get_relative_path_to(root.get_variable("/Z/y")).as_string(), "../../../Z/y");
}

// An empty subclass of the dummy event store, used only to check that both models return the same
// store.
class CountingStore : public event::EventDAODummy {};

TEST(InformationModelTest, ModelsHaveTheirOwnTreesAndLocks) {
  Domain root = any_domain();
  root.put_variable("x", Variable(Value(std::int32_t{1}), ""), std::nullopt);
  const auto store = std::make_shared<CountingStore>();
  // Both models are built from one root and given one store, yet each holds its own tree.
  InformationModel first(root, store);
  InformationModel second(root, store);
  EXPECT_EQ(first.get_event_dao(), store);
  EXPECT_EQ(std::as_const(second).get_event_dao(), store);
  EXPECT_EQ(InformationModel(root, nullptr).get_event_dao(), nullptr);

  // A write into the first model reaches neither the second model nor the source root, and a
  // model's tree has no parent.
  first.get_information_tree().get_variable("x") = Value(std::int32_t{2});
  EXPECT_EQ(second.get_information_tree().get_variable("x").get_value(), Value(std::int32_t{1}));
  EXPECT_EQ(root.get_variable("x").get_value(), Value(std::int32_t{1}));
  EXPECT_EQ(first.get_information_tree().get_parent(), nullptr);

  // While this thread writes into the first model, another thread reads the second one.
  first.get_information_tree().get_variable("x").lock();
  // The first model is locked exclusively while the reader takes a shared lock on the second. If
  // the two models shared a lock, the reader would block and wait_for would return false.
  std::atomic<bool> read{false};
  std::thread reader([&] {
    const Domain& tree = second.get_information_tree();
    tree.lock_shared();
    read = tree.get_variable("x").get_value() == Value(std::int32_t{1});
    tree.unlock_shared();
  });
  EXPECT_TRUE(kx::testsupport::wait_for([&] { return read.load(); }));
  // The lock is released before the join, so the variable is left unlocked when the test ends.
  first.get_information_tree().unlock();
  reader.join();
}

} // namespace

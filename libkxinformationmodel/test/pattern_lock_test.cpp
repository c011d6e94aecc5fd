/*
 * Checks under load that a collection's shared and exclusive locks keep readers from seeing a
 * partly rewritten collection. Member and Members repeat the element and collection types of the
 * collection tests. A writer thread rewrites every element once per generation and sets a
 * Generation variable, all while holding the exclusive lock. Reader threads compare each element
 * with Generation while holding the shared lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace kx::information_model::pattern {
namespace {

constexpr int ELEMENTS = 20;
constexpr int GENERATIONS = 100;
constexpr int READERS = 4;

class Member : public Pattern {
public:
  static inline const Path PATH_ITEM_NAME{"ItemName"};
  explicit Member(const std::string& item_name) : Pattern(pattern_type::COMPONENT, "", std::nullopt) {
    get_domain().put_variable(PATH_ITEM_NAME, Var<std::string>(item_name, "").get_variable(), std::nullopt);
  }
  Member(Domain& domain) : Pattern(domain, pattern_type::COMPONENT) {}
  Var<std::string> get_item_name() { return Var<std::string>(get_domain().get_variable(PATH_ITEM_NAME)); }
};

class Members : public Pattern, public Collection<Members, Member> {
public:
  Members() : Pattern(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), Collection(get_domain(), ".") {}
  Members(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_COMPONENT), Collection(get_domain(), ".") {}
  Member put(const Name& name, const Member& member) { return put_element(name, member); }
  void remove(const Name& name) { remove_element(name); }
};

// Readers iterate a collection and read its elements through views under the shared lock while
// a writer replaces every element, and removes one, under the exclusive lock: a reader sees one
// whole generation only.
TEST(PatternLockTest, ReadersOfACollectionSeeWholeGenerations) {
  Domain prototype(pattern_type::SYSTEM, "", std::nullopt);
  prototype.put_variable("Generation", Variable(Value(std::string("gen0")), ""), std::nullopt);
  // The elements are built in a standalone collection and then copied into the prototype, which
  // the model copies again. The views below therefore wrap the copy inside the tree.
  Members initial;
  for (int i = 0; i < ELEMENTS; ++i) {
    initial.put("e" + std::to_string(i), Member("gen0"));
  }
  prototype.put_domain("Members", initial.get_domain(), std::nullopt);
  InformationModel model(prototype, nullptr);
  Domain& tree = model.get_information_tree();
  Members members(tree.get_domain("Members"));
  Var<std::string> generation(tree.get_variable("Generation"));

  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&, r] {
      // The loop ends only after the writer is done and the total walk count reaches READERS + r,
      // so at least READERS walks happen.
      do {
        members.lock_shared();
        // Unlocks if the walk throws, and is dismissed before the explicit unlock so the lock is
        // released exactly once.
        utility::OnScopeExit release([&] { members.unlock_shared(); });
        // Read under the same shared lock as the elements. The writer sets it last inside its
        // exclusive section, so it matches a whole generation.
        const std::string expected = generation.get();
        int seen = 0;
        for (Member member : members) {
          ++seen;
          if (member.get_item_name().get() != expected) {
            ++torn;
          }
        }
        // Odd generations hold 19 elements because e0 is removed, even ones hold 20, and any other
        // count means a torn read.
        if (seen != ELEMENTS && seen != ELEMENTS - 1) {
          ++torn;
        }
        ++walks;
        release.dismiss();
        members.unlock_shared();
        // Lets the writer in between walks on a busy machine.
        std::this_thread::yield();
      } while (!done || walks < READERS + r);
    });
  }

  for (int g = 1; g <= GENERATIONS; ++g) {
    members.lock();
    utility::OnScopeExit release([&] { members.unlock(); });
    const std::string name = "gen" + std::to_string(g);
    // Odd generations drop "e0", even ones put it back.
    if (g % 2 == 1) {
      // e0 is removed here and left out of the loop below, which starts at 1.
      members.remove("e0");
    }
    // Even generations start at 0, so e0 is put back.
    for (int i = (g % 2 == 0 ? 0 : 1); i < ELEMENTS; ++i) {
      members.put("e" + std::to_string(i), Member(name));
    }
    generation.set(name);
  }
  done = true;
  for (std::thread& reader : readers) {
    reader.join();
  }
  // A reader that saw mixed generations or a wrong count increments torn.
  EXPECT_EQ(torn, 0);
  EXPECT_GE(walks, READERS);
}

}  // namespace
}  // namespace kx::information_model::pattern

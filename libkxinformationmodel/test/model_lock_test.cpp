/*
 * Stress-tests the model's reader/writer lock. Several reader threads repeatedly take the tree's
 * shared lock and check that every variable under P holds the same generation. Meanwhile, one
 * writer stores each generation into all variables under the exclusive lock. The listeners on each
 * variable take the lock again, shared and exclusive, from inside the writer's hold. The lock
 * therefore has to admit the thread that already holds it, or the writer would block on itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/on_scope_exit.hpp"

namespace {

using namespace kx::information_model;

constexpr int VARIABLES = 200;
constexpr int GENERATIONS = 150;
constexpr int READERS = 4;

// Readers walk the whole model under the shared lock while one writer stores a new generation
// into every variable under the exclusive lock; the listeners run inside the writer's hold and
// take the lock again, shared and exclusive.
TEST(ModelLockTest, ReadersSeeWholeGenerationsOnly) {
  Domain prototype(pattern_type::ANY, "", std::nullopt);
  for (int i = 0; i < VARIABLES; ++i) {
    prototype.put_variable("P/v" + std::to_string(i), Variable(Value(std::int32_t{0}), ""), std::nullopt);
  }
  InformationModel model(prototype, nullptr);
  Domain& tree = model.get_information_tree();

  std::atomic<int> listener_calls{0};
  std::atomic<int> listener_mismatches{0};
  for (int i = 0; i < VARIABLES; ++i) {
    Variable& v = tree.get_variable("P/v" + std::to_string(i));
    v.insert_on_changed("count", [&](const Variable&, const Value&) { ++listener_calls; });
    // The listener gets the value before the write. Generations only grow, so a previous value
    // that is not below the current one counts as a mismatch.
    v.insert_on_changed("read", [&](const Variable& self, const Value& previous) {
      self.lock_shared();
      utility::OnScopeExit release([&] { self.unlock_shared(); });
      if (!(previous < self.get_value())) {
        ++listener_mismatches;
      }
    });
    v.insert_on_changed("write", [&](const Variable& self, const Value&) {
      // Reaches the root through the variable and takes the exclusive lock inside the writer's own
      // hold, to change P's description.
      Domain& root = static_cast<Domain&>(*const_cast<Variable&>(self).get_root());
      root.lock();
      utility::OnScopeExit release([&] { root.unlock(); });
      root.get_domain("P").set_description("written");
    });
  }

  std::atomic<bool> done{false};
  std::atomic<int> walks{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&] {
      do {
        {
          tree.lock_shared();
          utility::OnScopeExit release([&] { tree.unlock_shared(); });
          const Domain& p = tree.get_domain("P");
          // Starting at -1, below every generation including the initial 0, the first child read
          // sets first. Any later child with another value counts as a torn walk.
          std::int32_t first = -1;
          for (const ChildEntry& child : p.get_children()) {
            const std::int32_t n = static_cast<const Variable&>(*child.tree).get_value().get<std::int32_t>();
            if (first < 0) {
              first = n;
            } else if (n != first) {
              ++torn;
            }
          }
          ++walks;
        }
        // Writers have no preference: readers that never pause can starve the writer on a
        // machine with fewer cores than readers.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      } while (!done);
    });
  }

  std::thread writer([&] {
    for (std::int32_t generation = 1; generation <= GENERATIONS; ++generation) {
      tree.lock();
      utility::OnScopeExit release([&] { tree.unlock(); });
      for (int i = 0; i < VARIABLES; ++i) {
        tree.get_variable("P/v" + std::to_string(i)).set_value(Value(generation), CALLBACK_RESTRAIN::ALL, false);
      }
    }
    done = true;
  });
  writer.join();
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn.load(), 0);
  // The do-while walks once before it checks done, so each reader walks at least once.
  EXPECT_GE(walks.load(), READERS);
  // Only the counting listener is tallied: 200 variables times 150 generations gives 30000 calls.
  EXPECT_EQ(listener_calls.load(), VARIABLES * GENERATIONS);
  EXPECT_EQ(listener_mismatches.load(), 0);
  EXPECT_EQ(tree.get_variable("P/v7").get_value(), Value(std::int32_t{GENERATIONS}));
}

} // namespace

// Cost of the pattern layer against the raw model core on the same items:
// - a typed read and write through Var<double> against Variable::get_value().get<double>() and
//   Variable::set_value(Value, ALL, false);
// - iterating a collection of 20 elements beside 5 foreign domains and the counter against a
//   raw walk of get_children() that tests the element type with is_base_of.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace {

using namespace kx::information_model;
using pattern::Var;

// The collection holds 20 COMPONENT elements and 5 LOCATION domains side by side, so both walks
// have to skip the five foreign entries.
constexpr int ELEMENTS = 20;
constexpr int FOREIGN = 5;

class Member : public pattern::Pattern {
public:
  Member() : Pattern(pattern_type::COMPONENT, "", std::nullopt) {}
  Member(Domain& domain) : Pattern(domain, pattern_type::COMPONENT) {}
};

class Members : public pattern::Pattern, public pattern::Collection<Members, Member> {
public:
  // Both constructors build the Collection over the Pattern's own domain, which works because
  // Pattern is listed first as a base and is therefore constructed first.
  Members() : Pattern(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), Collection(get_domain(), ".") {}
  Members(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_COMPONENT), Collection(get_domain(), ".") {}
  // Static local, so every call returns a reference to the same object.
  static const std::optional<pattern_type::PatternType>& element_pattern_type() {
    static const std::optional<pattern_type::PatternType> type = pattern_type::COMPONENT;
    return type;
  }
  void put(const Name& name) { put_element(name, Member()); }
};

InformationModel make_model() {
  Domain root(pattern_type::SYSTEM, "", std::nullopt);
  root.put_variable("Value", Variable(Value(1.0), ""), std::nullopt);
  Members members;
  for (int i = 0; i < ELEMENTS; ++i) {
    members.put("e" + std::to_string(i));
  }
  for (int i = 0; i < FOREIGN; ++i) {
    // The foreign domains go straight into the collection's domain, not through put, so they sit
    // beside the elements.
    members->put_domain("f" + std::to_string(i), Domain(pattern_type::LOCATION, "", std::nullopt), std::nullopt);
  }
  root.put_domain("Members", members.get_domain(), std::nullopt);
  return InformationModel(root, nullptr);
}

void BM_RawReadAndSet(benchmark::State& state) {
  InformationModel model = make_model();
  Variable& variable = model.get_information_tree().get_variable("Value");
  double next = 0.0;
  for (auto _ : state) {
    const double read = variable.get_value().get<double>();
    benchmark::DoNotOptimize(read);
    // next grows by 1 on each pass, so every write stores a different value than the one before.
    variable.set_value(Value(next += 1.0), CALLBACK_RESTRAIN::ALL, false);
  }
}
BENCHMARK(BM_RawReadAndSet);

void BM_VarReadAndSet(benchmark::State& state) {
  InformationModel model = make_model();
  Var<double> variable(model.get_information_tree().get_variable("Value"));
  double next = 0.0;
  for (auto _ : state) {
    const double read = variable.get();
    benchmark::DoNotOptimize(read);
    // The same write as in the raw case, but made through the typed Var wrapper.
    variable.set(next += 1.0);
  }
}
BENCHMARK(BM_VarReadAndSet);

void BM_RawChildWalk(benchmark::State& state) {
  InformationModel model = make_model();
  Domain& collection = model.get_information_tree().get_domain("Members");
  for (auto _ : state) {
    int found = 0;
    for (const ChildEntry& entry : collection.get_children()) {
      // Keeps only DOMAIN children whose pattern type is COMPONENT or based on it; this is the
      // hand-written form of the filter that the collection iteration applies.
      const Item& item = static_cast<const Item&>(*entry.tree);
      if (item.get_item_type() == ITEM_TYPE::DOMAIN &&
          pattern_type::COMPONENT.is_base_of(static_cast<const Domain&>(item).get_pattern_type())) {
        benchmark::DoNotOptimize(&item);
        ++found;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_RawChildWalk);

void BM_CollectionIteration(benchmark::State& state) {
  InformationModel model = make_model();
  Members members(model.get_information_tree().get_domain("Members"));
  for (auto _ : state) {
    int found = 0;
    // Each element is taken by value as a Member, so the cost of building the wrapper counts in
    // this case.
    for (Member member : members) {
      benchmark::DoNotOptimize(&member);
      ++found;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CollectionIteration);

}  // namespace

BENCHMARK_MAIN();

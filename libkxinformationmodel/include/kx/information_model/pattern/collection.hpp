#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::information_model::pattern {

namespace detail {

/// Detects Outer::element_pattern_type(), a std::optional<pattern_type::PatternType>: the type
/// that Inner's wrap constructor requires of an element (empty: any domain). Without it, iteration
/// learns this by trying Inner's wrap constructor.
template <typename Outer, typename = void>
struct has_element_pattern_type : std::false_type {};
template <typename Outer>
struct has_element_pattern_type<Outer, std::void_t<decltype(Outer::element_pattern_type())>> : std::true_type {};

} // namespace detail

/// The second base of every collection pattern Outer (whose first base is Pattern): elements of
/// the pattern Inner, each a child domain under its name, and the counter "DomainVersion" that
/// every put and removal advances. The counter is created by the constructors when it is missing,
/// so wrapping such a domain writes: callers hold the exclusive tree lock for it.
template <typename Outer, typename Inner>
class Collection {
public:
  static const Path PATH_DOMAIN_VERSION;
  /// Order of the counter: after every element.
  static constexpr int DOMAIN_VERSION_ORDER = 2147483647;
  /// Order of an element.
  static constexpr int ELEMENT_ORDER = 1073741823;

  /// Walks the elements in child order, skipping every child that is not a domain Inner accepts;
  /// each dereference gives a fresh view.
  class Iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Inner;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Inner;

    Iterator(ChildrenByOrder::const_iterator position, ChildrenByOrder::const_iterator end)
        : position_(position), end_(end) {
      skip();
    }

    Inner operator*() const { return wrap(domain_at(position_)); }
    Iterator& operator++() {
      ++position_;
      skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.position_ == b.position_; }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return !(a == b); }

  private:
    static Domain& domain_at(ChildrenByOrder::const_iterator position) {
      return static_cast<Domain&>(*position->tree);
    }

    // With Outer::element_pattern_type() the type decides without building a view, so a skipped
    // child costs no exception.
    static bool accepts(Domain& domain) {
      if constexpr (detail::has_element_pattern_type<Outer>::value) {
        const auto& expected = Outer::element_pattern_type();
        return !expected || expected->is_base_of(domain.get_pattern_type());
      } else {
        try {
          wrap(domain);
          return true;
        } catch (const pattern_type::InapplicablePattern&) {
          return false;
        }
      }
    }

    static Inner wrap(Domain& domain) { return Inner(domain); }

    void skip() {
      for (; position_ != end_; ++position_) {
        if (static_cast<const Item&>(*position_->tree).get_item_type() == ITEM_TYPE::DOMAIN &&
            accepts(domain_at(position_))) {
          return;
        }
      }
    }

    ChildrenByOrder::const_iterator position_;
    ChildrenByOrder::const_iterator end_;
  };

  Iterator begin() {
    const ChildrenByOrder& children = collection_domain().get_children();
    return Iterator(children.begin(), children.end());
  }
  Iterator end() {
    const ChildrenByOrder& children = collection_domain().get_children();
    return Iterator(children.end(), children.end());
  }

  /// The domain that holds the elements and the counter.
  Domain& collection_domain() { return outer().get_domain().get_domain(path_); }
  const Domain& collection_domain() const { return outer().get_domain().get_domain(path_); }

protected:
  /// The collection part of every constructor: the collection domain at path below own (the
  /// pattern's domain) gets the counter 0 when it has none; a present counter stays as it is.
  Collection(Domain& own, Path path) : path_(std::move(path)) {
    Domain& collection = own.get_domain(path_);
    if (!collection.has_variable(PATH_DOMAIN_VERSION)) {
      collection.put_variable(PATH_DOMAIN_VERSION, Variable(Value(std::int32_t{0}), ""), DOMAIN_VERSION_ORDER);
    }
  }

  bool has_element(const Name& name) const { return collection_domain().has_domain(Path(name)); }

  /// PathNotFoundException when absent, InapplicablePattern for a child Inner does not accept.
  Inner get_element(const Name& name) { return Inner(collection_domain().get_domain(Path(name))); }

  /// Advances the counter, then stores a copy of the element under the name (replacing one of
  /// that name) and returns a view of the stored copy.
  Inner put_element(const Name& name, const Inner& element, int order = ELEMENT_ORDER) {
    Domain& collection = collection_domain();
    check_name(name);
    bump_version(collection);
    return Inner(collection.put_domain(Path(name), element.get_domain(), order));
  }

  /// Advances the counter, then removes the element (PathNotFoundException after the counter
  /// moved when there is none).
  void remove_element(const Name& name) {
    Domain& collection = collection_domain();
    check_name(name);
    bump_version(collection);
    collection.remove_domain(Path(name));
  }

private:
  Outer& outer() { return static_cast<Outer&>(*this); }
  const Outer& outer() const { return static_cast<const Outer&>(*this); }

  // The counter's own name would replace or remove the counter.
  static void check_name(const Name& name) {
    if (name.as_string() == PATH_DOMAIN_VERSION.as_string()) {
      throw std::invalid_argument("Invalid collection element name: " + name.as_string());
    }
  }

  // Plus one, 2147483647 followed by -2147483648; BadValueTypeException for a counter that holds
  // no int, PathNotFoundException when it is missing.
  static void bump_version(Domain& collection) {
    Variable& counter = collection.get_variable(PATH_DOMAIN_VERSION);
    const std::int32_t current = counter.get_value().get<std::int32_t>();
    const auto next = static_cast<std::int32_t>(static_cast<std::uint32_t>(current) + 1u);
    counter.set_value(Value(next), CALLBACK_RESTRAIN::ALL, false);
  }

  Path path_;
};

template <typename Outer, typename Inner>
const Path Collection<Outer, Inner>::PATH_DOMAIN_VERSION("DomainVersion");

} // namespace kx::information_model::pattern

#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace kx::testsupport {

/// What a simulator saw, in order (requests, calls), for whoever reads it. Kept (from the start),
/// it holds every item since it was made, cleared or last taken; not kept, it holds none: a
/// simulator program without a wire log has no reader, and a record nobody takes out would grow
/// for as long as a service talks to it. Items are numbered in the order they came, also those
/// not held. Not thread-safe: its owner's lock guards it.
template <typename T>
class SimRecord {
 public:
  /// Adds an item (held only while kept); returns its number.
  std::size_t add(T item) {
    if (keeping) {
      items.push_back(std::move(item));
    } else {
      first = came + 1;
    }
    return came++;
  }
  /// The item of that number while it is held, otherwise nullptr.
  T* find(std::size_t number) {
    return number >= first && number < came ? &items[number - first] : nullptr;
  }
  /// The items held, oldest first.
  const std::vector<T>& held() const { return items; }
  /// The items held, which the record lets go.
  std::vector<T> take() {
    std::vector<T> taken;
    taken.swap(items);
    first = came;
    return taken;
  }
  void clear() { (void)take(); }
  /// Whether items are held from now on; off, those held are let go.
  void keep(bool on) {
    keeping = on;
    if (!on) clear();
  }
  /// Items added since the record was made, held or not.
  std::size_t count() const { return came; }

 private:
  std::vector<T> items;
  /// The number of items.front().
  std::size_t first = 0;
  std::size_t came = 0;
  bool keeping = true;
};

}  // namespace kx::testsupport

// Random push and pop sequences on the 16-byte ring, against a bounded double-ended queue model.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "fuzz_check.hpp"
#include "kx/oxa/containers.hpp"

KX_FUZZ_TARGET(mixer_oxa_ring) {
  using kx::fuzz::check;
  // The deque model mirrors the 16-byte ring, and after every input byte the ring's size, flags
  // and every element are compared with it.
  kx::oxa::CStaticRingArray<unsigned char, 16> ring;
  std::deque<unsigned char> model;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char value = data[i];
    switch (value % 6) {
      case 0:
      case 1:
        ring.PushBack(value);
        // A push onto a full ring must drop the element at the other end: pushing 1 to 16 and then
        // 17 leaves 2 to 17.
        if (model.size() == 16) {
          model.pop_front();
        }
        model.push_back(value);
        break;
      case 2:
        ring.PushFront(value);
        if (model.size() == 16) {
          model.pop_back();
        }
        model.push_front(value);
        break;
      case 3:
        ring.PopBack();
        // Popping an empty ring must leave it empty and unchanged.
        if (!model.empty()) {
          model.pop_back();
        }
        break;
      case 4:
        ring.PopFront();
        if (!model.empty()) {
          model.pop_front();
        }
        break;
      default:
        // Only values that are 35 mod 42 clear the ring (35, 77, 119, ...), so clears stay rare.
        if (value % 7 == 0) {
          ring.Clear();
          model.clear();
        }
        break;
    }
    check(ring.GetSize() == static_cast<int>(model.size()), "size");
    check(ring.IsEmpty() == model.empty() && ring.IsFull() == (model.size() == 16), "empty and full");
    // Probes -1 and 16 as well, so Get must refuse any index below zero or from the size up.
    for (int index = -1; index <= 16; ++index) {
      unsigned char got = 0;
      const bool inRange = index >= 0 && index < static_cast<int>(model.size());
      check(ring.Get(index, got) == inRange, "index range");
      if (inRange) {
        check(got == model[static_cast<std::size_t>(index)], "element");
        check(*ring.GetPointer(index) == got, "pointer");
      }
    }
  }
  return 0;
}

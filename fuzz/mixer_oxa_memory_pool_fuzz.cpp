// Random Malloc and Free sequences on the 25-block pool, checked against a model of its bitmap:
// best fit (first exact run, else the shortest longer run, earliest among equals), blocks in use,
// occupied bytes, and allocations that never overlap (each is filled with its own byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/oxa/containers.hpp"

namespace mixer_oxa_memory_pool_fuzz {

namespace {

using kx::fuzz::check;
using Pool = kx::oxa::CStaticMemoryPool<40, 25>;
constexpr int BLOCKS = 25;
constexpr int BLOCK = 40;

struct Allocation {
  unsigned char* pointer;
  int start;
  int blocks;
  int size;
  unsigned char fill;
};

// Start block of the run the model chooses for need blocks, or -1.
int ModelFit(const bool (&used)[BLOCKS], int need) {
  int candidate = -1;
  int candidateLength = 0;
  for (int block = 0; block < BLOCKS;) {
    if (used[block]) {
      ++block;
      continue;
    }
    int length = 0;
    while (block + length < BLOCKS && !used[block + length]) {
      ++length;
    }
    if (length == need) {
      return block;
    }
    if (length > need && (candidate < 0 || length < candidateLength)) {
      candidate = block;
      candidateLength = length;
    }
    block += length;
  }
  return candidate;
}

}  // namespace

KX_FUZZ_TARGET(mixer_oxa_memory_pool) {
  Pool pool;
  bool used[BLOCKS] = {};
  std::vector<Allocation> live;
  std::vector<unsigned char*> stale;
  unsigned char nextFill = 1;

  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned char op = data[i];
    const unsigned char argument = data[i + 1];
    if (op % 4 != 3) {
      // Malloc of 0 to 1100 bytes (beyond the pool too), sometimes negative.
      const int request = op % 16 == 0 ? -static_cast<int>(argument) : (argument * 1100) / 255;
      const long long need = request < 0 ? -1 : (request + 4 + BLOCK - 1) / BLOCK;
      const int start = need < 1 || need > BLOCKS ? -1 : ModelFit(used, static_cast<int>(need));
      auto* got = static_cast<unsigned char*>(pool.Malloc(request));
      if (start < 0) {
        check(got == nullptr, "model has no room");
        continue;
      }
      check(got == pool.GetStorage() + start * BLOCK + 4, "best fit at the model's run");
      check(reinterpret_cast<std::uintptr_t>(got) % 8 == 0, "aligned");
      for (int b = start; b < start + need; ++b) {
        used[b] = true;
      }
      const int usable = static_cast<int>(need) * BLOCK - 4;
      std::memset(got, nextFill, static_cast<std::size_t>(usable));
      live.push_back({got, start, static_cast<int>(need), usable, nextFill});
      nextFill = static_cast<unsigned char>(nextFill == 255 ? 1 : nextFill + 1);
    } else {
      // Free: a live pointer, a stale one, one inside an allocation, or one outside the pool.
      unsigned char* pointer = nullptr;
      int local = 0;
      switch (argument % 4) {
        case 0:
        case 1:
          if (!live.empty()) {
            pointer = live[argument % live.size()].pointer;
          }
          break;
        case 2:
          if (!stale.empty()) {
            pointer = stale[argument % stale.size()];
          } else if (!live.empty()) {
            const Allocation& a = live[argument % live.size()];
            pointer = a.pointer + (a.blocks > 1 ? BLOCK : 8);
          }
          break;
        default:
          pointer = reinterpret_cast<unsigned char*>(&local);
          break;
      }
      pool.Free(pointer);
      // The pool frees exactly the live allocation that starts at the pointer.
      for (std::size_t k = 0; k < live.size(); ++k) {
        if (live[k].pointer == pointer) {
          const Allocation& a = live[k];
          for (int j = 0; j < a.size; ++j) {
            check(a.pointer[j] == a.fill, "allocation intact until freed");
          }
          for (int b = a.start; b < a.start + a.blocks; ++b) {
            used[b] = false;
          }
          stale.push_back(a.pointer);
          live.erase(live.begin() + static_cast<long>(k));
          break;
        }
      }
    }
    int occupied = 0;
    for (int b = 0; b < BLOCKS; ++b) {
      check(pool.IsBlockUsed(b) == used[b], "bitmap");
      occupied += used[b] ? BLOCK : 0;
    }
    check(pool.GetOccupiedSpace() == occupied, "occupied space");
    check(pool.GetFreeBlockCount() == BLOCKS - occupied / BLOCK, "free-block count");
  }
  for (const Allocation& a : live) {
    for (int j = 0; j < a.size; ++j) {
      check(a.pointer[j] == a.fill, "allocation intact");
    }
  }
  return 0;
}

}  // namespace mixer_oxa_memory_pool_fuzz

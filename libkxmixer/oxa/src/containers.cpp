#include "kx/oxa/containers.hpp"

namespace kx::oxa {

// The instances the library's links use.
template class CStaticArray<unsigned char, 16>;
template class CStaticRingArray<unsigned char, 16>;
template class CStaticMemoryPool<40, 25>;

}  // namespace kx::oxa

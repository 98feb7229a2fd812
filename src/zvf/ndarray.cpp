#include "zvf/ndarray.hpp"

#include <cstdint>

#include "zvf/format.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vistrel::zvf {

void throw_array_allocation_error(const std::vector<std::size_t>& shape, std::size_t element_size) {
  unsigned __int128 bytes = element_size;
  bool overflow = false;
  for (std::size_t d : shape) overflow |= __builtin_mul_overflow(bytes, static_cast<unsigned __int128>(d), &bytes);
  if (overflow) throw AllocationError("cannot allocate an array of shape " + fmt_shape(shape) + ": too large");
  throw AllocationError("cannot allocate " + fmt_uint128(bytes) + " bytes for an array of shape " + fmt_shape(shape));
}

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = kHugePageBytes;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace vistrel::zvf

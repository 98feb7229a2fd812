/*
 * Builds the error thrown when an array cannot be allocated, and marks the huge-page-aligned
 * interior of a buffer for huge pages.
 */
#include "zvf/ndarray.hpp"

#include <cstdint>

#include "zvf/format.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vistrel::zvf {

void throw_array_allocation_error(const std::vector<std::size_t>& shape, std::size_t element_size) {
  // Repeats the size product in 128 bits so that the message can give byte counts beyond size_t;
  // only if that also overflows is the shape reported as too large.
  unsigned __int128 bytes = element_size;
  bool overflow = false;
  for (std::size_t d : shape) overflow |= __builtin_mul_overflow(bytes, static_cast<unsigned __int128>(d), &bytes);
  if (overflow) throw AllocationError("cannot allocate an array of shape " + fmt_shape(shape) + ": too large");
  throw AllocationError("cannot allocate " + fmt_uint128(bytes) + " bytes for an array of shape " + fmt_shape(shape));
}

PageSpan page_interior(std::uintptr_t begin, std::uintptr_t end, std::size_t page) {
  // Rounds begin up and end down to page multiples. With page 4096, begin 5000 and end 13000, this
  // gives [8192, 12288), one page.
  const std::uintptr_t first = (begin + page - 1) & ~std::uintptr_t{page - 1};
  const std::uintptr_t last = end & ~std::uintptr_t{page - 1};
  if (end <= begin || last <= first) return {};
  return {first, last};
}

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const PageSpan huge = page_interior(begin, begin + bytes, kHugePageBytes);
  if (huge.last > huge.first)  // a hint: failure is harmless
    madvise(reinterpret_cast<void*>(huge.first), huge.last - huge.first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace vistrel::zvf

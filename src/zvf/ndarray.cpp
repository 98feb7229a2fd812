#include "zvf/ndarray.hpp"

#include "zvf/format.hpp"

namespace vistrel::zvf {

void throw_array_allocation_error(const std::vector<std::size_t>& shape, std::size_t element_size) {
  unsigned __int128 bytes = element_size;
  bool overflow = false;
  for (std::size_t d : shape) overflow |= __builtin_mul_overflow(bytes, static_cast<unsigned __int128>(d), &bytes);
  if (overflow) throw AllocationError("cannot allocate an array of shape " + fmt_shape(shape) + ": too large");
  throw AllocationError("cannot allocate " + fmt_uint128(bytes) + " bytes for an array of shape " + fmt_shape(shape));
}

}  // namespace vistrel::zvf

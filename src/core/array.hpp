// The array types of the algorithms library (shared with the container library).
#pragma once

#include "zvf/ndarray.hpp"

namespace vistrel {
using zvf::NdArray;
using zvf::NdView;
using zvf::view_of;
}  // namespace vistrel

// The file name of a container array: "{name}.{dtype}" or "{name}.{ncols}.{dtype}".
#pragma once

#include <cstddef>
#include <string>

#include "zvf/dtype.hpp"

namespace vistrel::zvf {

struct ZvfFilename {
  std::string name;  // used verbatim, may contain '/' (e.g. "sh/coefficients")
  std::size_t ncols = 1;
  DType dtype = DType::Float32;

  std::string to_filename() const;
};

}  // namespace vistrel::zvf

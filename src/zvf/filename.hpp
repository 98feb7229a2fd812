// The file name of a container array: "{name}.{dtype}" or "{name}.{ncols}.{dtype}".
#pragma once

#include <cstddef>
#include <string>

#include "zvf/error.hpp"

#include "zvf/dtype.hpp"

namespace vistrel::zvf {

struct ZvfFilename {
  std::string name;  // used verbatim, may contain '/' (e.g. "sh/coefficients")
  std::size_t ncols = 1;
  DType dtype = DType::Float32;

  std::string to_filename() const;
};

// Array and group names become paths: refuses an empty or absolute name, a NUL byte, and any
// empty, "." or ".." component, so that nothing is written outside the dataset's directory.
ZvfResult<void> check_array_name(const std::string& name);

}  // namespace vistrel::zvf

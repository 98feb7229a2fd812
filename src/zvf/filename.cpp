#include "zvf/filename.hpp"

namespace vistrel::zvf {

std::string ZvfFilename::to_filename() const {
  std::string out = name;
  if (ncols != 1) out += "." + std::to_string(ncols);
  out += ".";
  out += dtype_name(dtype);
  return out;
}

}  // namespace vistrel::zvf

/*
 * Builds an array's file name from its name, column count and dtype, and checks names that become
 * paths by splitting them on '/' and refusing any unsafe component.
 */
#include "zvf/filename.hpp"

#include <algorithm>
#include <string_view>

namespace vistrel::zvf {

std::string ZvfFilename::to_filename() const {
  std::string out = name;
  // A single-column array leaves out the column count, so ncols 3 gives "name.3." followed by the
  // dtype name.
  if (ncols != 1) out += "." + std::to_string(ncols);
  out += ".";
  out += dtype_name(dtype);
  return out;
}

ZvfResult<void> check_array_name(const std::string& name) {
  bool ok = !name.empty() && name.front() != '/' && name.find('\0') == std::string::npos;
  // The loop runs once more with start == size() after a trailing '/', so "a/" yields an empty
  // last component and is refused.
  for (std::size_t start = 0; ok && start <= name.size();) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") ok = false;
    start = end + 1;
  }
  if (!ok)
    return zvf_fail(ZvfError::invalid_argument("array or group name '" + name + "' is not a safe relative path"));
  return {};
}

}  // namespace vistrel::zvf

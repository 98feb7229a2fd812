/*
 * Formats an error code's message, adding the numeric code for system and generic categories.
 */
#include "zvf/basic_error.hpp"

namespace vistrel::zvf {

std::string os_error_text(std::error_code ec) {
  std::string text = ec.message();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  return text;
}

}  // namespace vistrel::zvf

// Tissue responses (zonal SH coefficients per shell) and the MRtrix-style response text format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"

namespace vistrel {

// One row per shell in increasing b (row 0 is b = 0); column k is the zonal coefficient of order
// l = 2k in the orthonormal real SH basis.
struct TissueResponse {
  std::vector<std::vector<double>> coeffs;
  std::uint64_t lmax = 0;
};

// A failure to read or validate a response; every message starts "response file {label}".
class ResponseError {
 public:
  struct Empty {};
  struct RaggedRow {
    std::size_t row, n, expected;
  };
  struct NotANumber {
    std::string token;
    std::size_t line, column;
  };
  struct NotIsotropic {
    std::size_t n;
  };
  struct AnisotropicB0Row {
    std::size_t index;
    double value;
  };
  using Detail = std::variant<Empty, RaggedRow, NotANumber, NotIsotropic, AnisotropicB0Row>;

  ResponseError(std::string label, Detail detail) : label_(std::move(label)), detail_(std::move(detail)) {}
  const std::string& label() const { return label_; }
  const Detail& detail() const { return detail_; }
  std::string message() const;
  // The library error: variant Other carrying message().
  VistrelError to_error() const { return VistrelError::other(message()); }

 private:
  std::string label_;
  Detail detail_;
};

// Reads a response text (the whole body, UTF-8); `label` names the source in messages.
std::expected<TissueResponse, ResponseError> parse_mrtrix_text(std::string_view text, std::string_view label);
// The header comment line, then one line per row: 15-decimal exponent notation, one space apart.
std::string format_response_txt(const TissueResponse& response);
// One row per array row, copied in order; lmax taken unchanged; no checks.
TissueResponse response_from(const NdView<double>& coeffs, std::uint64_t lmax);

}  // namespace vistrel

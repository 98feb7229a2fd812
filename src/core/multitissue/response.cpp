/*
 * Reads and writes the plain-text tissue response format: lines of numbers, one row per shell,
 * with '#' comments. parse_mrtrix_text splits the text into lines and each line into tokens on
 * Unicode white space, and converts each token with parse_number. It then requires every non-empty
 * row to have the same column count and derives lmax from that count. Failures come back as
 * ResponseError values whose message() renders the variant detail. format_response_txt writes a
 * '#' header plus the rows, which the parser skips and reads back, and response_from copies an
 * array into the same structure.
 */
#include "core/multitissue/response.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <limits>

#include "zvf/format.hpp"

namespace vistrel {

std::string ResponseError::message() const {
  const std::string head = "response file " + label_;
  // std::visit calls the overload that matches the stored detail. The visitor holds only a
  // reference to head, which lives until the call returns.
  struct Visitor {
    const std::string& head;
    std::string operator()(const Empty&) const { return head + " is empty"; }
    std::string operator()(const RaggedRow& e) const {
      return head + ": row " + std::to_string(e.row) + " has " + std::to_string(e.n) + " columns, expected " +
             std::to_string(e.expected);
    }
    std::string operator()(const NotANumber& e) const {
      return head + ": row " + std::to_string(e.line) + " column " + std::to_string(e.column) + " is not a number (" +
             e.token + ")";
    }
    std::string operator()(const NotIsotropic& e) const {
      return head + ": expected isotropic tissue (lmax=0, 1 column per row), got " + std::to_string(e.n) + " columns";
    }
    std::string operator()(const AnisotropicB0Row& e) const {
      return head + ": anisotropic WM response on the b=0 row (coefficient " + zvf::fmt_float(e.value) +
             " at index " + std::to_string(e.index) + " should be 0)";
    }
  };
  return std::visit(Visitor{head}, detail_);
}

namespace {

// Length in bytes of the Unicode white-space character starting at s[i] (UTF-8), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // Single-byte white space is the space and the control range 0x09-0x0D; every other match is a
  // multi-byte UTF-8 sequence checked byte by byte.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Bytes past the end read as 0, which matches no expected continuation byte, so a sequence cut
  // off at the end of the line is not white space.
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;                  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    const unsigned t = byte(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                    // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                    // U+3000
  return 0;
}

// The value of a token of valid syntax that lies beyond the doubles, as the usual decimal
// conversion gives it: an infinity when its magnitude is too large, a zero when too small.
double out_of_range(std::string_view t) {
  // Only called after from_chars reported out of range, so the token's syntax has already been
  // checked.
  const bool negative = t[0] == '-';
  if (t[0] == '-' || t[0] == '+') t.remove_prefix(1);
  const std::size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  long long exponent = 0;  // saturated: only its sign and rough size matter
  if (e != std::string_view::npos) {
    std::string_view digits = t.substr(e + 1);
    const bool down = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Exponent digits accumulate with a cap of 1e9, which keeps long long from overflowing while
    // staying far beyond any double's range.
    for (char ch : digits) exponent = std::min(exponent * 10 + (ch - '0'), 1000000000LL);
    if (down) exponent = -exponent;
  }
  // Decimal magnitude: the position of the first non-zero digit relative to the decimal point.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // An all-zero mantissa is zero whatever the exponent, with its sign kept.
  if (first == std::string_view::npos) return negative ? -0.0 : 0.0;
  // The value lies in [10^(lead-1), 10^lead): "123" gives lead 3, and "0.05" (first = 3, point =
  // 1) gives -1.
  const long long lead = first < point ? static_cast<long long>(point - first)
                                       : -static_cast<long long>(first - point - 1);
  // With L = lead + exponent, L > 0 means the value is at least 1, so it overflowed to infinity;
  // otherwise it underflowed to zero. Example: "1e400" gives L = 401 and infinity, while
  // "2.5e-400" gives L = -399 and zero.
  const double v = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -v : v;
}

bool parse_number(std::string_view token, double& out) {
  std::string_view t = token;
  // std::from_chars accepts no leading '+', so one is stripped here, and "+-1" is rejected rather
  // than read as negative.
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return false;
  }
  std::string_view body = t;
  if (!body.empty() && body[0] == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  // Digits, a decimal point, an exponent or the words inf / infinity / nan; nothing else (no hex,
  // no "nan(...)" payloads).
  const bool word = std::isalpha(static_cast<unsigned char>(body[0])) != 0;
  if (word) {
    std::string lower(body);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "inf" && lower != "infinity" && lower != "nan") return false;
  } else if (body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return false;
  }
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
  // The whole token must be consumed: "1.2.3" stops at the second point and is refused.
  if (ptr != t.data() + t.size()) return false;
  // from_chars leaves out unchanged on out_of_range, so the saturated value is computed from the
  // text instead.
  if (ec == std::errc::result_out_of_range) out = out_of_range(t);
  return ec == std::errc() || ec == std::errc::result_out_of_range;
}

}  // namespace

std::expected<TissueResponse, ResponseError> parse_mrtrix_text(std::string_view text, std::string_view label) {
  std::vector<std::vector<double>> rows;
  std::size_t line_no = 0, pos = 0;
  while (pos < text.size()) {
    // Lines end at '\n'. A last line without one is still read, and a trailing '\n' adds no extra
    // line.
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // CR-LF endings lose the CR, and everything from '#' on is a comment, so comment-only lines
    // yield no tokens.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

    std::vector<double> row;
    std::size_t i = 0, column = 0;
    while (i < line.size()) {
      if (const std::size_t w = space_at(line, i)) {
        i += w;
        continue;
      }
      const std::size_t start = i;
      while (i < line.size() && space_at(line, i) == 0) ++i;
      const std::string_view token = line.substr(start, i - start);
      // Columns count tokens from 1 on each physical line, and line_no counts every line, blank
      // and comment lines included.
      ++column;
      double v = 0.0;
      if (!parse_number(token, v))
        return std::unexpected(ResponseError(std::string(label), ResponseError::NotANumber{std::string(token), line_no, column}));
      row.push_back(v);
    }
    // Rows without tokens are dropped, so RaggedRow's row number counts data rows only, unlike
    // NotANumber's line number.
    if (!row.empty()) rows.push_back(std::move(row));
  }
  if (rows.empty()) return std::unexpected(ResponseError(std::string(label), ResponseError::Empty{}));
  const std::size_t expected = rows[0].size();
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].size() != expected)
      return std::unexpected(ResponseError(std::string(label), ResponseError::RaggedRow{r + 1, rows[r].size(), expected}));
  // Column k holds order l = 2k, so the column count gives lmax = 2*(expected - 1): 1 column gives
  // 0, 4 give 6. rows is non-empty here, so expected is at least 1.
  return TissueResponse{std::move(rows), 2 * (expected - 1)};
}

std::string format_response_txt(const TissueResponse& response) {
  // The header starts with '#', so parse_mrtrix_text skips it when the output is read back.
  std::string out = "# vistrel Dhollander-2016 response (lmax=" + std::to_string(response.lmax) + ", " +
                    std::to_string(response.coeffs.size()) + " shells)\n";
  for (const auto& row : response.coeffs) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k) out += ' ';
      // Exponent notation with 15 digits after the point keeps each value close to full double
      // precision across a write and a read.
      out += zvf::fmt_exp(row[k], 15);
    }
    out += '\n';
  }
  return out;
}

TissueResponse response_from(const NdView<double>& coeffs, std::uint64_t lmax) {
  TissueResponse out;
  out.lmax = lmax;
  // Treats the view as two-dimensional: shape[0] shells by shape[1] coefficients.
  const std::size_t rows = coeffs.shape[0], cols = coeffs.shape[1];
  out.coeffs.assign(rows, std::vector<double>(cols));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) out.coeffs[r][c] = coeffs.at(r, c);
  return out;
}

}  // namespace vistrel

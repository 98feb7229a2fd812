// The one implementation behind the error values of both libraries (`ZvfError`, `VistrelError`):
// a variant, its detail text, and the labels callers put in front of that text as it travels outwards.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vistrel::zvf {

// "{description} (os error {code})" for an operating-system error; other categories give the
// description alone.
std::string os_error_text(std::error_code ec);

// `Self` is the error type itself (so `context` keeps it); `Variants` holds its `Kind` enumeration,
// each variant's display prefix (`prefixes`) and its name for debugging output (`names`), both in
// declaration order.
template <class Self, class Variants>
class BasicError {
 public:
  using Kind = typename Variants::Kind;

  Kind kind() const { return kind_; }
  // The detail, with any context labels, without the variant's prefix.
  const std::string& message() const { return text_; }
  // What users see: "{prefix}{detail}".
  std::string display() const { return std::string(Variants::prefixes[index()]) + text_; }
  // The variant name followed by the detail in parentheses, e.g. Dimension(abc).
  std::string debug() const { return std::string(Variants::names[index()]) + "(" + text_ + ")"; }

  // The same error with "{label}: " in front of its detail; chains outermost label first:
  // e.context("inner").context("outer") displays "{prefix}outer: inner: {detail}".
  Self context(std::string_view label) && {
    text_.insert(0, std::string(label) + ": ");
    return std::move(static_cast<Self&>(*this));
  }
  Self context(std::string_view label) const& { return Self(static_cast<const Self&>(*this)).context(label); }

 protected:
  BasicError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  std::size_t index() const { return static_cast<std::size_t>(kind_); }
  Kind kind_;
  std::string text_;
};

}  // namespace vistrel::zvf

// Arrays shared by both libraries: an owned row-major N-d array whose buffer can be handed over
// (to NumPy) without copying, and a strided read-only view of someone else's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vistrel::zvf {

// An allocation that failed, with a message naming what could not be allocated. It is a bad_alloc,
// so code that handles memory exhaustion in general handles it too.
class AllocationError : public std::bad_alloc {
 public:
  explicit AllocationError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws the AllocationError of an array of `shape` with elements of `element_size` bytes.
[[noreturn]] void throw_array_allocation_error(const std::vector<std::size_t>& shape, std::size_t element_size);

// v.resize(n), failing with an AllocationError that names `what` (and n) when n values cannot be held.
template <class V>
void resize_or_throw(V& v, std::size_t n, const char* what) {
  try {
    v.resize(n);
  } catch (const std::exception&) {  // bad_alloc, or length_error beyond max_size()
    throw AllocationError(std::string("cannot allocate ") + what + " of " + std::to_string(n) + " values");
  }
}

// The size of a huge page.
inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;
// The whole pages of size `page` (a power of two) lying inside [begin, end): [first, last), empty
// (first == last) when there is none.
struct PageSpan {
  std::uintptr_t first = 0, last = 0;
};
PageSpan page_interior(std::uintptr_t begin, std::uintptr_t end, std::size_t page);
// Asks the system to back the whole huge pages within [p, p + bytes) with huge pages: a large
// array is then faulted in a few hundred times less often when it is first written.
void advise_huge_pages(void* p, std::size_t bytes);

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Owned, contiguous, row-major (last axis fastest). Allocated with malloc so the buffer can be
// released to a consumer that frees it with free().
template <class T>
class NdArray {
 public:
  NdArray() = default;
  explicit NdArray(std::vector<std::size_t> shape) : shape_(std::move(shape)) {
    size_ = 1;
    bool overflow = false;
    for (auto d : shape_) overflow |= __builtin_mul_overflow(size_, d, &size_);
    std::size_t bytes = 0;
    overflow |= __builtin_mul_overflow(size_, sizeof(T), &bytes);
    // calloc zero-fills: every map starts at zero.
    void* p = overflow ? nullptr : std::calloc(size_ == 0 ? 1 : size_, sizeof(T));
    if (!p) throw_array_allocation_error(shape_, sizeof(T));
    if (bytes >= kHugeArrayBytes) advise_huge_pages(p, bytes);
    data_.reset(static_cast<T*>(p));
  }
  NdArray(std::vector<std::size_t> shape, T fill) : NdArray(std::move(shape)) {
    for (std::size_t i = 0; i < size_; ++i) data_.get()[i] = fill;
  }

  // Arrays of at least this size are backed by huge pages where the system has them.
  static constexpr std::size_t kHugeArrayBytes = std::size_t{4} << 20;

  const std::vector<std::size_t>& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const { return size_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::span<T> span() { return {data_.get(), size_}; }
  std::span<const T> span() const { return {data_.get(), size_}; }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }

  // Element access by index; the number of indices must equal ndim().
  template <class... I>
  T& at(I... idx) { return data_.get()[offset(idx...)]; }
  template <class... I>
  const T& at(I... idx) const { return data_.get()[offset(idx...)]; }

  // Gives up ownership of the malloc'ed buffer (the caller frees it with free()).
  T* release() {
    size_ = 0;
    shape_.clear();
    return data_.release();
  }

  NdArray clone() const {
    NdArray out(shape_);
    if (size_) std::memcpy(out.data(), data(), size_ * sizeof(T));
    return out;
  }

 private:
  template <class... I>
  std::size_t offset(I... idx) const {
    const std::size_t ix[] = {static_cast<std::size_t>(idx)...};
    std::size_t off = 0;
    for (std::size_t d = 0; d < sizeof...(I); ++d) off = off * shape_[d] + ix[d];
    return off;
  }

  std::vector<std::size_t> shape_;
  std::size_t size_ = 0;
  std::unique_ptr<T, FreeDeleter> data_;
};

// A read-only view with arbitrary byte strides (any memory order, non-contiguous views).
template <class T>
struct NdView {
  const char* base = nullptr;
  std::vector<std::size_t> shape;
  std::vector<std::ptrdiff_t> strides;  // in bytes

  std::size_t ndim() const { return shape.size(); }
  std::size_t size() const {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    return n;
  }
  template <class... I>
  T at(I... idx) const {
    const std::size_t ix[] = {static_cast<std::size_t>(idx)...};
    std::ptrdiff_t off = 0;
    for (std::size_t d = 0; d < sizeof...(I); ++d) off += static_cast<std::ptrdiff_t>(ix[d]) * strides[d];
    T v;
    std::memcpy(&v, base + off, sizeof(T));
    return v;
  }
  // Copies into an owned contiguous row-major array.
  NdArray<T> to_owned() const {
    NdArray<T> out(shape);
    if (out.size() == 0) return out;
    const std::size_t nd = shape.size();
    if (nd == 0) {
      std::memcpy(out.data(), base, sizeof(T));
      return out;
    }
    const std::size_t inner = shape[nd - 1];
    const std::ptrdiff_t istride = strides[nd - 1];
    std::vector<std::size_t> idx(nd - 1, 0);
    T* dst = out.data();
    for (std::size_t row = 0, rows = out.size() / inner; row < rows; ++row) {
      std::ptrdiff_t off = 0;
      for (std::size_t d = 0; d + 1 < nd; ++d) off += static_cast<std::ptrdiff_t>(idx[d]) * strides[d];
      const char* src = base + off;
      if (istride == static_cast<std::ptrdiff_t>(sizeof(T))) {
        std::memcpy(dst, src, inner * sizeof(T));
      } else {
        for (std::size_t k = 0; k < inner; ++k) std::memcpy(dst + k, src + k * istride, sizeof(T));
      }
      dst += inner;
      for (std::size_t d = nd - 1; d-- > 0;) {
        if (++idx[d] < shape[d]) break;
        idx[d] = 0;
      }
    }
    return out;
  }
};

// A view of an owned array (contiguous strides).
template <class T>
NdView<T> view_of(const NdArray<T>& a) {
  NdView<T> v;
  v.base = reinterpret_cast<const char*>(a.data());
  v.shape = a.shape();
  v.strides.assign(a.ndim(), 0);
  std::ptrdiff_t s = sizeof(T);
  for (std::size_t d = a.ndim(); d-- > 0;) {
    v.strides[d] = s;
    s *= static_cast<std::ptrdiff_t>(a.shape()[d]);
  }
  return v;
}

}  // namespace vistrel::zvf

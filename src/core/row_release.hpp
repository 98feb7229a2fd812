// Handing the pages of a row-major buffer back to the system as its rows are read for the last time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zvf/ndarray.hpp"

namespace vistrel {

using zvf::page_interior;
using zvf::PageSpan;

// The size of the system's pages.
std::size_t system_page_size();

// Keeps, for the rows of a buffer, what is still to be read, and hands every block of `unit` bytes
// (a power of two, at least a page, aligned in the address space) back to the system as soon as no
// row in it is left; the block's part outside the buffer is never touched. Once handed back, the
// memory reads as zeros (private anonymous memory; elsewhere nothing is released). Calls for
// disjoint rows may run concurrently; each row is reported once.
class RowRelease {
 public:
  RowRelease(void* data, std::size_t rows, std::size_t row_bytes, std::size_t unit);
  // Rows [begin, end) will not be read again.
  void done(std::size_t begin, std::size_t end);

 private:
  std::uintptr_t begin_, end_;  // the buffer
  std::size_t row_bytes_, unit_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> pending_;  // bytes of each block still to be read
};

}  // namespace vistrel

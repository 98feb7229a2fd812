/*
 * Tracks, for each unit-aligned block, how many buffer bytes are still unread, and releases the
 * block's whole pages once the count reaches zero. The constructor seeds each count with the
 * block's overlap with the buffer; done subtracts the overlap of the reported rows.
 */
#include "core/row_release.hpp"

#include <algorithm>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vistrel {

std::size_t system_page_size() {
#if defined(__linux__)
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
#else
  return 4096;
#endif
}

RowRelease::RowRelease(void* data, std::size_t rows, std::size_t row_bytes, std::size_t unit)
    : begin_(reinterpret_cast<std::uintptr_t>(data)), end_(begin_ + rows * row_bytes), row_bytes_(row_bytes),
      unit_(unit) {
  const std::uintptr_t base = begin_ & ~std::uintptr_t{unit - 1};
  // Example: unit 0x1000 and a buffer from 0x1100 to 0x4100 give base 0x1000 and four blocks, the
  // first holding 0xF00 buffer bytes and the last 0x100. An empty buffer gets no blocks.
  const std::size_t blocks = end_ > begin_ ? (end_ - 1 - base) / unit + 1 : 0;
  pending_ = std::make_unique<std::atomic<std::uint32_t>[]>(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uintptr_t lo = std::max(begin_, base + b * unit), hi = std::min(end_, base + (b + 1) * unit);
    pending_[b].store(static_cast<std::uint32_t>(hi - lo), std::memory_order_relaxed);
  }
}

void RowRelease::done(std::size_t begin, std::size_t end) {
  if (end <= begin || row_bytes_ == 0) return;
  const std::uintptr_t lo = begin_ + begin * row_bytes_, hi = begin_ + end * row_bytes_;
  const std::uintptr_t base = begin_ & ~std::uintptr_t{unit_ - 1};
  for (std::size_t b = (lo - base) / unit_; base + b * unit_ < hi; ++b) {
    const std::uintptr_t block = base + b * unit_;
    const auto read = static_cast<std::uint32_t>(std::min(hi, block + unit_) - std::max(lo, block));
    // The last reader of a block releases it, after every other reader's reads (acq_rel).
    if (pending_[b].fetch_sub(read, std::memory_order_acq_rel) != read) continue;
#if defined(__linux__) && defined(MADV_DONTNEED)
    // Only whole pages inside both the block and the buffer are released, so memory sharing an
    // edge page with the buffer is left alone.
    const PageSpan p =
        page_interior(std::max(begin_, block), std::min(end_, block + unit_), system_page_size());
    // A failure leaves the pages as they were, which is as correct.
    if (p.last > p.first) madvise(reinterpret_cast<void*>(p.first), p.last - p.first, MADV_DONTNEED);
#endif
  }
}

}  // namespace vistrel

/*
 * Checks page_interior, which finds the whole pages inside a byte range, and RowRelease, which
 * gives back the memory of a row buffer as rows are reported finished. Released pages are detected
 * because they read back as zeros, while everything else keeps its fill pattern. The last test
 * runs DTI and SS3T fits in a two-thread arena on a DwiData whose series is released while being
 * read. It requires the same output bytes as fits on retained data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "core/dti/volume.hpp"
#include "core/dwi.hpp"
#include "core/multitissue/volume.hpp"
#include "core/row_release.hpp"

using namespace vistrel;

TEST(RowRelease, PageInteriorIsTheWholePagesInside) {
  // A byte range [begin, end) and the expected whole-page span [first, last).
  struct Case {
    std::uintptr_t begin, end, first, last;
  };
  // The begin is rounded up and the end down to the page size; if nothing is left the span is 0,
  // 0, e.g. 100..20000 gives 4096..16384.
  const Case cases[] = {
      {0, 0, 0, 0},                // empty
      {8192, 4096, 0, 0},          // reversed: empty
      {4096, 8192, 4096, 8192},    // exactly one page
      {4095, 8193, 4096, 8192},    // one page and a byte of each neighbour
      {4097, 8191, 0, 0},          // inside one page
      {4097, 12288, 8192, 12288},  // up to a page end
      {100, 20000, 4096, 16384},   // several pages
  };
  for (const Case& c : cases) {
    const PageSpan p = page_interior(c.begin, c.end, 4096);
    EXPECT_EQ(p.first, c.first) << c.begin << ".." << c.end;
    EXPECT_EQ(p.last, c.last) << c.begin << ".." << c.end;
  }
}

// A buffer of rows inside a larger allocation, all bytes set; after some rows are reported, exactly
// the pages inside the buffer whose whole block (unit) of the buffer is reported read as zeros, and
// every other byte, inside the buffer or not, is unchanged.
TEST(RowRelease, ReleasesExactlyTheFinishedBlocksInsideTheBuffer) {
  // The real page size is used, since releasing works on actual memory pages.
  const std::size_t page = system_page_size();
  struct Case {
    const char* name;
    std::size_t offset, row_bytes, rows, unit_pages;
    // Each pair is a half-open row range reported done, in the order given.
    std::vector<std::pair<std::size_t, std::size_t>> done;
  };
  const Case cases[] = {
      {"rows spanning pages", 100, 6000, 9, 1, {{0, 3}, {5, 9}}},
      {"rows spanning pages, all, out of order", 100, 6000, 9, 1, {{5, 9}, {3, 5}, {0, 3}}},
      {"chunks smaller than a page", 0, 100, 400, 1, {{3, 6}, {0, 3}, {6, 9}, {9, 41}, {90, 93}, {396, 400}}},
      {"first and last chunk", 64, 1000, 50, 1, {{0, 10}, {40, 50}}},
      {"every chunk", 64, 1000, 50, 1, {{10, 20}, {0, 10}, {40, 50}, {30, 40}, {20, 30}}},
      {"blocks of four pages", 0, 1000, 60, 4, {{0, 17}, {20, 60}}},
      {"blocks of four pages, all", 0, 1000, 60, 4, {{17, 20}, {0, 17}, {20, 60}}},
      {"empty ranges", 0, 1000, 60, 1, {{0, 0}, {7, 7}, {60, 60}}},
  };
  const std::size_t total = 32 * page;
  // Aligning the base to four pages makes every unit block of one or four pages start at a
  // multiple of its size from mem; the total is a multiple of the alignment, as aligned_alloc
  // requires.
  auto* mem = static_cast<unsigned char*>(std::aligned_alloc(4 * page, total));
  ASSERT_NE(mem, nullptr);
  std::size_t released = 0, kept = 0;  // over all cases: the oracle must see both
  for (const Case& c : cases) {
    // Refilled per case so that only pages released in this case read as zero.
    std::memset(mem, 0xAB, total);
    const std::size_t lo = c.offset, hi = c.offset + c.rows * c.row_bytes;
    ASSERT_LE(hi, total) << c.name;
    // The unit passed in is unit_pages pages, in bytes.
    RowRelease release(mem + c.offset, c.rows, c.row_bytes, c.unit_pages * page);
    std::vector<bool> read(total, false);
    for (auto [b, e] : c.done) {
      release.done(b, e);
      // Marks every buffer byte covered by a reported row.
      for (std::size_t i = lo + b * c.row_bytes; i < lo + e * c.row_bytes; ++i) read[i] = true;
    }
    for (std::size_t p = 0; p < total; p += page) {
      // u is the start of the unit block holding page p.
      const std::size_t u = p / (c.unit_pages * page) * (c.unit_pages * page);
      // A page can go only if it lies wholly within the buffer and every buffer byte of its unit
      // block, clipped to the buffer, has been reported; e.g. with 4096-byte pages and a 64-byte
      // offset, page 0 is never released because it starts before the buffer.
      bool gone = p >= lo && p + page <= hi;
      for (std::size_t i = std::max(u, lo); gone && i < std::min(u + c.unit_pages * page, hi); ++i) gone = read[i];
      released += gone;
      kept += !gone;
      for (std::size_t i = p; i < p + page; ++i)
        ASSERT_EQ(mem[i], gone ? 0 : 0xAB) << c.name << ": byte " << i << " of page " << p / page;
    }
  }
  std::free(mem);
  EXPECT_GT(released, 0u);
  EXPECT_GT(kept, 0u);
}

namespace {

// n_b0 b=0 volumes, then n_dw directions at b = 1000 spread over the sphere.
GradientTable single_shell(std::size_t n_b0, std::size_t n_dw) {
  // Builds n_b0 zero-b rows with zero vectors, then n_dw unit vectors at b 1000 whose z steps
  // evenly from near 1 to near -1 while the azimuth grows by a fixed angle per direction.
  std::vector<double> b(n_b0, 0.0);
  std::vector<std::array<double, 3>> g(n_b0, {0.0, 0.0, 0.0});
  for (std::size_t i = 0; i < n_dw; ++i) {
    const double z = 1.0 - (2.0 * i + 1.0) / static_cast<double>(n_dw), r = std::sqrt(1.0 - z * z);
    const double phi = 2.399963229728653 * static_cast<double>(i);
    b.push_back(1000.0);
    g.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  // Dereferenced directly, so the table must be accepted.
  return *GradientTable::create(b, g);
}

template <class T>
::testing::AssertionResult same_bytes(const NdArray<T>& a, const NdArray<T>& b) {
  if (a.shape() != b.shape() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) != 0)
    return ::testing::AssertionFailure() << "maps differ";
  return ::testing::AssertionSuccess();
}

}  // namespace

// A fit with its series released as it goes gives the same bytes as one that keeps it, and leaves
// every page inside the series released (zeros), the rest of the series as it was.
TEST(RowRelease, FitsNeverReadReleasedRows) {
  // 65 volumes match the five b=0 rows plus sixty directions of the gradient table.
  const std::size_t nx = 12, ny = 12, nz = 8, n = 65;
  NdArray<float> data({nx, ny, nz, n});
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> signal(100.0f, 1000.0f);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = signal(rng);
  NdArray<bool> mask({nx, ny, nz}, true);
  // One voxel outside the mask exercises skipped voxels.
  mask[5] = false;
  Ss3tResponses resp;
  // The white-matter response has a row per shell with lmax 8 coefficients, all zero but the first
  // on the b=0 row; grey matter and CSF are isotropic single columns.
  resp.wm = {{{3500.0, 0.0, 0.0, 0.0, 0.0}, {1400.0, -600.0, 180.0, -35.0, 5.0}}, 8};
  resp.gm = {{{4600.0}, {2000.0}}, 0};
  resp.csf = {{{9200.0}, {460.0}}, 0};

  const DwiData kept = DwiData::from_table(data.clone(), mask.clone(), single_shell(5, 60));
  // Each released fit needs a fresh copy, because releasing zeroes pages of the series it reads.
  auto released = [&] {
    DwiData d = DwiData::from_table(data.clone(), mask.clone(), single_shell(5, 60));
    d.release_after_reading();
    return d;
  };
  // Pages wholly inside the series must be zero afterwards; all other series bytes must equal the
  // retained copy.
  auto check_series = [&](const DwiData& d) {
    const auto* b = reinterpret_cast<const unsigned char*>(d.series.data());
    const std::size_t bytes = d.series.size() * sizeof(float);
    const PageSpan p = page_interior(reinterpret_cast<std::uintptr_t>(b), reinterpret_cast<std::uintptr_t>(b) + bytes,
                                     system_page_size());
    // Requires at least one whole page so the check is not vacuous.
    ASSERT_GT(p.last, p.first);
    const auto* k = reinterpret_cast<const unsigned char*>(kept.series.data());
    for (std::size_t i = 0; i < bytes; ++i) {
      const auto a = reinterpret_cast<std::uintptr_t>(b + i);
      ASSERT_EQ(b[i], a >= p.first && a < p.last ? 0 : k[i]) << "byte " << i;
    }
  };
  // Two threads make rows finish out of order while the series is released.
  tbb::task_arena two(2);

  // The reference fit runs on retained data outside the arena.
  const auto dti_kept = fit_volume_restore_graddev(kept, DtiOptions{}, true);
  ASSERT_TRUE(dti_kept);
  DwiData for_dti = released();
  const auto dti = two.execute([&] { return fit_volume_restore_graddev(for_dti, DtiOptions{}, true); });
  ASSERT_TRUE(dti);
  // Compares each result map through a member pointer.
  for (auto m : {&DtiVolumeResult::s0, &DtiVolumeResult::fa, &DtiVolumeResult::md, &DtiVolumeResult::outlier_fraction,
                 &DtiVolumeResult::tensor, &DtiVolumeResult::principal_dir})
    EXPECT_TRUE(same_bytes((*dti).*m, (*dti_kept).*m));
  EXPECT_TRUE(same_bytes(*dti->iterations, *dti_kept->iterations));
  check_series(for_dti);

  const auto ss3t_kept = fit_volume_ss3t(kept, resp, Ss3tOptions{}, true);
  ASSERT_TRUE(ss3t_kept);
  DwiData for_ss3t = released();
  const auto ss3t = two.execute([&] { return fit_volume_ss3t(for_ss3t, resp, Ss3tOptions{}, true); });
  ASSERT_TRUE(ss3t);
  for (auto m : {&Ss3tVolumeResult::wm, &Ss3tVolumeResult::gm, &Ss3tVolumeResult::csf})
    EXPECT_TRUE(same_bytes((*ss3t).*m, (*ss3t_kept).*m));
  EXPECT_TRUE(same_bytes(*ss3t->residual_l2, *ss3t_kept->residual_l2));
  check_series(for_ss3t);
}

/*
 * Exercises the core pieces the fitting code rests on: error texts, gradient tables with their
 * shell grouping and diffusion timings, the masked voxel list, the parallel per-voxel and
 * per-chunk loops, gathering of masked signal rows, and the progress heartbeat. The parallel tests
 * rerun one job inside TBB arenas of several sizes and compare with a reference run, so results
 * must not depend on thread count or scheduling. Cancellation is driven from inside a task group
 * whose context is cancelled mid-job. Heartbeat output is captured through a sink rather than a
 * terminal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/dwi.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/qspace.hpp"
#include "core/voxel_loop.hpp"

using namespace vistrel;

TEST(VistrelError, DisplayTexts) {
  EXPECT_EQ(VistrelError::dimension("abc").display(), "dimension mismatch: abc");
  EXPECT_EQ(VistrelError::other("abc").display(), "abc");
  EXPECT_EQ(VistrelError::parse("x").display(), "parse error: x");
  EXPECT_EQ(VistrelError::fit("x").display(), "fit error: x");
  EXPECT_EQ(VistrelError::nifti("x").display(), "NIfTI error: x");
  auto io = VistrelError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The I/O text adds the OS error number after the system message, and the error keeps the code
  // as its cause.
  EXPECT_EQ(io.display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_TRUE(io.has_cause());
  EXPECT_FALSE(VistrelError::other("a").has_cause());
  // debug() gives the variant name around the bare message, unlike display()'s prefixed text.
  EXPECT_EQ(VistrelError::dimension("abc").debug(), "Dimension(abc)");
}

namespace {
// Every gradient points along x; dereferencing is fine because both lists have the same length.
GradientTable table(std::vector<double> b) {
  std::vector<std::array<double, 3>> g(b.size(), {1, 0, 0});
  return *GradientTable::create(b, g);
}
// Reduces shells to (b, indices) pairs so a whole grouping compares in one EXPECT_EQ.
std::vector<std::pair<double, std::vector<std::size_t>>> summary(const std::vector<Shell>& s) {
  std::vector<std::pair<double, std::vector<std::size_t>>> out;
  for (const auto& x : s) out.push_back({x.b, x.indices});
  return out;
}
}  // namespace

TEST(GradientTable, ShellsGroupByRunningMean) {
  using S = std::vector<std::pair<double, std::vector<std::size_t>>>;
  // 0 and 5 are both at or below 50, so they form the b=0 shell, reported as 0 rather than their
  // mean 2.5.
  EXPECT_EQ(summary(shells(table({0, 5, 1000, 1000, 2000}), 50)), (S{{0, {0, 1}}, {1000, {2, 3}}, {2000, {4}}}));
  // 3000 opens a shell, 1000 is over 50 away and opens another, 2990 joins the first (mean 2995);
  // sorting by mean then puts 1000 first.
  EXPECT_EQ(summary(shells(table({3000, 1000, 2990}), 50)), (S{{1000, {1}}, {2995, {0, 2}}}));
  // The running mean moves to 1025 before 1060 is tested.
  EXPECT_EQ(summary(shells(table({1000, 1050, 1060}), 50)), (S{{(1060 + 1025.0 * 2) / 3, {0, 1, 2}}}));
  // 1060 arrives first and opens its own shell, so 1050, exactly 50 from 1000, joins the earlier
  // shell though 1060 is nearer: grouping follows arrival order.
  EXPECT_EQ(summary(shells(table({1000, 1060, 1050}), 50)), (S{{1025, {0, 2}}, {1060, {1}}}));
  // Exactly at the threshold counts as b=0; an empty table has no shells.
  EXPECT_EQ(summary(shells(table({50, 1000}), 50)), (S{{0, {0}}, {1000, {1}}}));
  EXPECT_TRUE(shells(table({}), 50).empty());
  // A NaN b-value forms a shell of its own, sorted after every finite one.
  auto nan_shells = shells(table({std::nan(""), 1000, 0}), 50);
  ASSERT_EQ(nan_shells.size(), 3u);
  EXPECT_EQ(nan_shells[1].indices, std::vector<std::size_t>{1});
  EXPECT_TRUE(std::isnan(nan_shells[2].b));
  // Equal means keep their creation order (stable sort).
  auto t = table({1000, 1100});
  EXPECT_EQ(summary(shells(t, 0)), (S{{1000, {0}}, {1100, {1}}}));
}

TEST(GradientTable, ConstructionAndDeltas) {
  // Five b-values against four vectors: create returns an error instead of a table.
  auto bad = GradientTable::create({0, 1, 2, 3, 4}, std::vector<std::array<double, 3>>(4));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "dimension mismatch: bvals (5) and bvecs (4) must have the same length");

  auto t = table({0, 1000});
  EXPECT_EQ(t.delta_source, DeltaSource::estimated_tortoise);
  // With only b-values given, both timings are estimated and the big delta is three times the
  // small one.
  EXPECT_NEAR(t.small_delta, 0.010297, 1e-6);
  EXPECT_NEAR(t.big_delta, 3 * t.small_delta, 1e-15);
  EXPECT_NEAR(t.big_delta, 0.030890, 1e-6);
  EXPECT_EQ(t.b0_threshold, 50.0);

  auto z = table({0, 0});
  // An all-zero or empty table gets the fixed timings 0.003 and 0.001 instead of an estimate.
  EXPECT_EQ(z.big_delta, 0.003);
  EXPECT_EQ(z.small_delta, 0.001);
  EXPECT_EQ(table({}).big_delta, 0.003);

  std::vector<std::array<double, 3>> g = {{0, 0, 0}, {3, 4, 0}};
  // Supplying only the big delta is not enough: the source stays estimated and the small delta
  // matches the estimate from b alone.
  auto only_big = *GradientTable::create({0, 1000}, g, 0.05, std::nullopt);
  EXPECT_EQ(only_big.delta_source, DeltaSource::estimated_tortoise);
  EXPECT_NEAR(only_big.small_delta, 0.010297, 1e-6);
  auto both = *GradientTable::create({0, 1000}, g, 0.05, 0.02);
  EXPECT_EQ(both.delta_source, DeltaSource::user_supplied);
  EXPECT_EQ(both.big_delta, 0.05);
  EXPECT_EQ(both.small_delta, 0.02);
  EXPECT_EQ(both.bvecs, g);  // stored unchanged, zero and non-unit vectors included
  EXPECT_STREQ(delta_source_name(both.delta_source), "user_supplied");
}

TEST(VoxelLoop, CollectInCOrder) {
  // The three-dimensional all-true mask lists every voxel with the last index varying fastest.
  NdArray<bool> all({2, 2, 2}, true);
  auto v = collect_masked_voxels(all);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], (Voxel{0, 0, 0}));
  EXPECT_EQ(v[1], (Voxel{0, 0, 1}));
  EXPECT_EQ(v[2], (Voxel{0, 1, 0}));
  EXPECT_EQ(v[7], (Voxel{1, 1, 1}));
  NdArray<bool> none({3, 4, 5});
  EXPECT_TRUE(collect_masked_voxels(none).empty());
  // An empty voxel list gives an empty result without calling the fit.
  auto r = run_init(collect_masked_voxels(none), [] { return 0; }, [](int&, std::size_t, std::size_t, std::size_t) { return 1; });
  EXPECT_TRUE(r.empty());
}

TEST(VoxelLoop, TheVoxelListHoldsNoSpareRoom) {
  // The list lives as long as the fit: it is allocated at its exact size, not grown by doubling.
  for (std::size_t keep : {1u, 2u, 5u}) {
    NdArray<bool> mask({31, 29, 23});
    std::size_t n = 0;
    // Marks each flat index with i*7919 divisible by keep and counts them in n; keep=1 marks the
    // whole grid.
    for (std::size_t i = 0; i < mask.size(); ++i) n += (mask[i] = (i * 7919) % keep == 0);
    const auto v = collect_masked_voxels(mask);
    EXPECT_EQ(v.size(), n);
    EXPECT_EQ(v.capacity(), n) << keep;
  }
}

TEST(VoxelLoop, SameResultsForAnyThreadCount) {
  NdArray<bool> mask({13, 11, 9});
  // i*7919 is a multiple of 5 exactly when i is, so every fifth flat index is left out and the
  // list has regular gaps.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i * 7919) % 5 != 0;
  const auto voxels = collect_masked_voxels(mask);
  std::atomic<int> scratches{0};
  // Each voxel overwrites the whole scratch buffer, so its sum depends only on the voxel, not on
  // which worker or earlier voxel used that buffer.
  auto job = [&] {
    return run_init(
        voxels, [&] { ++scratches; return std::vector<double>(16); },
        [](std::vector<double>& buf, std::size_t i, std::size_t j, std::size_t k) {
          for (std::size_t t = 0; t < buf.size(); ++t) buf[t] = std::sin(double(i * 100 + j * 10 + k + t));
          return std::accumulate(buf.begin(), buf.end(), 0.0);
        });
  };
  const auto ref = job();
  ASSERT_EQ(ref.size(), voxels.size());
  // Results come back in voxel-list order, each paired with its voxel.
  for (std::size_t n = 0; n < voxels.size(); ++n) EXPECT_EQ(ref[n].first, voxels[n]);
  for (int threads : {1, 2, 4}) {
    tbb::task_arena arena(threads);
    std::vector<std::pair<Voxel, double>> got;
    arena.execute([&] { got = job(); });
    EXPECT_EQ(got, ref) << threads << " threads";
  }
  // The counter only shows scratch was made; how many depends on scheduling.
  EXPECT_GT(scratches.load(), 0);
}

TEST(VoxelLoop, ACancelledJobStopsAtTheNextVoxelAndThrows) {
  // 100000 voxels keep the job running well past the point where it is cancelled.
  NdArray<bool> mask({1000, 10, 10}, true);
  const auto voxels = collect_masked_voxels(mask);
  // An empty or huge-but-empty grid is walked at once.
  EXPECT_TRUE(collect_masked_voxels(NdArray<bool>({std::size_t{1} << 40, 0, 1})).empty());
  std::atomic<std::size_t> fitted{0};
  tbb::task_group_context context;
  bool cancelled = false;
  tbb::task_group group(context);
  // Running inside the group lets cancelling its context reach run_init, which surfaces it as a
  // Cancelled exception.
  group.run_and_wait([&] {
    try {
      run_init(voxels, [] { return 0; }, [&](int&, std::size_t, std::size_t, std::size_t) {
        // The tenth fitted voxel cancels the group from inside the fit.
        if (++fitted == 10) context.cancel_group_execution();
        return 0;
      });
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  EXPECT_TRUE(cancelled);
  EXPECT_LT(fitted.load(), 100u);  // each worker finishes at most the voxel it is on
  EXPECT_FALSE(cancel_requested());  // outside any job nothing is cancelled
}

TEST(VoxelLoop, ChunksAreFixedAndCoverEveryVoxelOnce) {
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1000u}) {
    auto job = [n] {
      // Each voxel records the chunk that covered it, so a nonzero count already present means a
      // second visit.
      std::vector<std::pair<std::size_t, std::size_t>> chunks(n, {0, 0});  // (first, count) seen by each voxel
      std::atomic<int> scratches{0};
      run_chunks(
          n, 64, [&] { return ++scratches; },
          [&](int&, std::size_t first, std::size_t count) {
            for (std::size_t v = first; v < first + count; ++v) {
              EXPECT_EQ(chunks[v].second, 0u) << "voxel " << v << " fitted twice";
              chunks[v] = {first, count};
            }
          });
      if (n == 0) {
        // With no voxels, init is never called.
        EXPECT_EQ(scratches.load(), 0);
      }
      return chunks;
    };
    const auto ref = job();
    for (std::size_t v = 0; v < n; ++v) {
      // Chunks start at multiples of 64 and the last holds the rest: voxel 999 of 1000 sits in
      // (960, 40), and n=65 ends with (64, 1).
      EXPECT_EQ(ref[v].first, v / 64 * 64);
      EXPECT_EQ(ref[v].second, std::min<std::size_t>(64, n - v / 64 * 64));
    }
    for (int threads : {1, 3}) {
      tbb::task_arena arena(threads);
      EXPECT_EQ(arena.execute(job), ref) << n << " voxels, " << threads << " threads";
    }
  }
}

TEST(DwiData, GathersTheMaskedSeriesFromAnyStrides) {
  // data(i, j, k, t) = 1000 i + 100 j + 10 k + t, held in Fortran order (first axis fastest).
  const std::vector<std::size_t> shape = {3, 4, 2, 5};
  NdArray<float> fortran({5 * 2 * 4 * 3});
  // Strides are in bytes: 4, 12, 48 and 96 step 1, 3, 12 and 24 floats, the Fortran layout of
  // shape 3×4×2×5.
  NdView<float> view{reinterpret_cast<const char*>(fortran.data()), shape, {4, 12, 48, 96}};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t t = 0; t < 5; ++t)
          fortran[i + 3 * (j + 4 * (k + 2 * t))] = static_cast<float>(1000 * i + 100 * j + 10 * k + t);
  NdArray<bool> mask({3, 4, 2});
  // C-order flat indices over (3, 4, 2): 1 is (0,0,1), 6 is (0,3,0), 7 is (0,3,1), 23 is (2,3,1).
  for (std::size_t f : {1u, 6u, 7u, 23u}) mask[f] = true;
  for (int threads : {1, 2}) {
    tbb::task_arena arena(threads);
    const DwiData dwi = arena.execute([&] { return DwiData::gather(view, mask.clone(), GradientTable{}); });
    // One row per masked voxel, one column per volume.
    ASSERT_EQ(dwi.series.shape(), (std::vector<std::size_t>{4, 5}));
    ASSERT_EQ(dwi.n_volumes(), 5u);
    const std::vector<Voxel> expected = {{0, 0, 1}, {0, 3, 0}, {0, 3, 1}, {2, 3, 1}};
    ASSERT_EQ(dwi.voxels, expected);
    for (std::size_t n = 0; n < 4; ++n) {
      const Voxel& v = expected[n];
      // flat(n) is the voxel's C-order index in the 3-D grid, not its offset in the Fortran data.
      EXPECT_EQ(dwi.flat(n), (v[0] * 4 + v[1]) * 2 + v[2]);
      for (std::size_t t = 0; t < 5; ++t)
        EXPECT_EQ(dwi.signal(n)[t], static_cast<float>(1000 * v[0] + 100 * v[1] + 10 * v[2] + t)) << n << " " << t;
    }
  }
  // The owned form gives the same rows; an empty mask gives none.
  NdArray<float> owned(shape);
  for (std::size_t f = 0; f < owned.size(); ++f) owned[f] = static_cast<float>(f);
  const DwiData a = DwiData::from_table(owned.clone(), mask.clone(), GradientTable{});
  // owned is C-ordered with 5 volumes per voxel, so voxel 3 (flat 23) at volume 4 reads 23*5+4 =
  // 119.
  EXPECT_EQ(a.signal(3)[4], static_cast<float>(23 * 5 + 4));
  EXPECT_EQ(DwiData::from_table(std::move(owned), NdArray<bool>({3, 4, 2}), GradientTable{}).series.size(), 0u);
}

namespace {
// Appends under a lock because lines may come from the heartbeat's reporter thread rather than the
// test thread.
struct Captured {
  std::mutex m;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view l) {
      std::lock_guard g(m);
      lines.emplace_back(l);
    };
  }
};
}  // namespace

TEST(Heartbeat, Lines) {
  // ETA is elapsed*(total-done)/done, e.g. 10*15/5 = 30 s, and shows dashes when nothing or
  // everything is done.
  EXPECT_EQ(progress_line("fit", 0, 10, 3725.4), "[fit] 0/10 (0.0%) elapsed=01:02:05 eta=--:--:--\n");
  EXPECT_EQ(progress_line("fit", 5, 20, 10.0), "[fit] 5/20 (25.0%) elapsed=00:00:10 eta=00:00:30\n");
  EXPECT_EQ(progress_line("fit", 20, 20, 10.0), "[fit] 20/20 (100.0%) elapsed=00:00:10 eta=--:--:--\n");
  // A zero total counts as 100%; 1 of 3 rounds to 33.3%.
  EXPECT_EQ(done_line("fit", 0, 0, 1.0), "[fit] done 0/0 (100.0%) elapsed=00:00:01\n");
  EXPECT_EQ(done_line("fit", 1, 3, 0.0), "[fit] done 1/3 (33.3%) elapsed=00:00:00\n");
}

TEST(Heartbeat, ReporterAndFinish) {
  {
    Captured c;
    // A zero total starts no reporter, yet finish still writes the done line.
    Heartbeat hb("zero", 0, std::chrono::milliseconds(10), false, c.sink());
    EXPECT_FALSE(hb.has_reporter());
    std::move(hb).finish();
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0], "[zero] done 0/0 (100.0%) elapsed=00:00:00\n");
  }
  {
    Captured c;
    // The quiet flag starts no reporter and also suppresses the done line.
    Heartbeat hb("quiet", 10, std::chrono::milliseconds(5), true, c.sink());
    EXPECT_FALSE(hb.has_reporter());
    hb.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::move(hb).finish();
    EXPECT_TRUE(c.lines.empty());
  }
  {
    Captured c;
    Heartbeat hb("work", 4, std::chrono::milliseconds(10), false, c.sink());
    EXPECT_TRUE(hb.has_reporter());
    hb.tick();
    // 80 ms over a 10 ms period leaves time for at least one progress line before finish adds the
    // done line.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    std::move(hb).finish();
    ASSERT_GE(c.lines.size(), 2u);
    // Only the prefix is checked, since the ETA seconds depend on timing.
    EXPECT_EQ(c.lines[0].rfind("[work] 1/4 (25.0%) elapsed=00:00:00 eta=00:00:", 0), 0u) << c.lines[0];
    EXPECT_EQ(c.lines.back(), "[work] done 1/4 (25.0%) elapsed=00:00:00\n");
  }
  {
    // Dropped without finish: the reporter ends and no done line is printed.
    Captured c;
    { Heartbeat hb("drop", 4, std::chrono::milliseconds(1000), false, c.sink()); }
    EXPECT_TRUE(c.lines.empty());
  }
}

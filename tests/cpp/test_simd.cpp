/*
 * Tests the runtime SIMD dispatch. It checks that the kernel instance returned by simd::best
 * reports the lane count of the probed level, and that on x86 the probe agrees with the compiler's
 * CPU feature checks. It also checks that simd::by_count maps a runtime count in a closed range
 * onto the matching template instantiation, and returns the fallback value outside that range.
 */
#include <gtest/gtest.h>

#include "core/simd.hpp"

using namespace vistrel;

namespace {
// A kernel that reports the lane count of the set it was built for.
struct LaneCount {
  template <class Set>
  [[gnu::always_inline]] static std::size_t run(std::size_t scale) {
    // Multiplying by the argument lets a test tell a wrong argument apart from a wrong instruction
    // set: for example, Portable called with 3 must give 3 × Portable::kLanes.
    return Set::kLanes * scale;
  }
};
}  // namespace

TEST(Simd, TheBestBuildIsTheProbedSet) {
  const std::size_t lanes = simd::best<LaneCount, std::size_t(std::size_t)>()(10);
  EXPECT_EQ(lanes, simd::best_lanes() * 10);
  EXPECT_TRUE(simd::supports<simd::Portable>());
  EXPECT_EQ(simd::level(), simd::level());  // probed once, stable
#if VISTREL_SIMD_X86
  __builtin_cpu_init();
  // The higher level is tested first, so a CPU that meets x86-64-v4 maps to avx512 even though it
  // also meets v3.
  const simd::Level expected = __builtin_cpu_supports("x86-64-v4")   ? simd::Level::avx512
                               : __builtin_cpu_supports("x86-64-v3") ? simd::Level::avx2
                                                                     : simd::Level::portable;
  EXPECT_EQ(simd::level(), expected);
  EXPECT_EQ(simd::supports<simd::Avx2>(), expected != simd::Level::portable);
  EXPECT_EQ(simd::supports<simd::Avx512>(), expected == simd::Level::avx512);
  EXPECT_EQ((simd::Entry<LaneCount, simd::Avx2, std::size_t(std::size_t)>::call(1)), simd::Avx2::kLanes);
#else
  EXPECT_EQ(simd::level(), simd::Level::portable);
#endif
  EXPECT_EQ((simd::Entry<LaneCount, simd::Portable, std::size_t(std::size_t)>::call(3)), 3 * simd::Portable::kLanes);
}

TEST(Simd, ByCountPicksTheInstantiationForEachCountInRange) {
  auto twice = []<int N>() { return 2 * N; };
  // The loop runs from -2 to 22, so both edges of the 1..19 range and several counts outside it
  // are tried; each count outside returns the fallback -1.
  for (int n = -2; n <= 22; ++n) {
    const int got = simd::by_count<1, 19, int>(n, twice, -1);
    EXPECT_EQ(got, n >= 1 && n <= 19 ? 2 * n : -1) << n;
  }
  EXPECT_EQ((simd::by_count<4, 4, int>(4, twice, 0)), 8);
}

/*
 * Probes the processor once and caches the level in a function-local static; builds without
 * VISTREL_SIMD_X86 always report portable.
 */
#include "core/simd.hpp"

namespace vistrel::simd {

Level level() {
#if VISTREL_SIMD_X86
  static const Level best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return Level::avx512;
    if (__builtin_cpu_supports("x86-64-v3")) return Level::avx2;
    return Level::portable;
  }();
  return best;
#else
  return Level::portable;
#endif
}

}  // namespace vistrel::simd

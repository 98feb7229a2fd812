// Fixed-width float64 vectors for kernels compiled once per instruction set. A kernel is a template
// over the lane count L, always inlined into one entry point per instruction set (AVX-512: 8 lanes,
// AVX2: 4 lanes, baseline SSE2: 2 lanes), so every build of it uses the registers its set has. A
// kernel computes each element with the same expression at every width, so the width never
// changes a result.
#pragma once

#include <cstddef>

namespace vistrel::simd {

template <std::size_t L>
struct VectorOf {
  typedef double type __attribute__((vector_size(L * sizeof(double))));
};
template <std::size_t L>
using Lanes = typename VectorOf<L>::type;
// The comparison result of two Lanes<L>: 0 or -1 per lane.
template <std::size_t L>
using Mask = decltype(Lanes<L>{} < Lanes<L>{});

template <std::size_t L>
[[gnu::always_inline]] inline void load(Lanes<L>& v, const double* p) {
  __builtin_memcpy(&v, p, sizeof v);
}
template <std::size_t L>
[[gnu::always_inline]] inline void store(double* p, const Lanes<L>& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// The entry point for the running processor, chosen once: `v4` (x86-64-v4), `v3` (x86-64-v3) or
// `base`.
template <class F>
F pick(F v4, F v3, F base) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("x86-64-v4")) return v4;
  if (__builtin_cpu_supports("x86-64-v3")) return v3;
  return base;
}

}  // namespace vistrel::simd

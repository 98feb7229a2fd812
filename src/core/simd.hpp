// The one place where vector kernels meet instruction sets.
//
// A kernel set is a type naming an instruction set: `Portable` (any processor; SSE2 on x86-64),
// and on x86-64 builds `Avx2` (x86-64-v3: AVX2 with FMA) and `Avx512` (x86-64-v4). Each set gives
// the number of float64 lanes of its widest register. A kernel is a class with an always-inlined
// `template <class Set> static R run(A...)`; `Entry<K, Set, R(A...)>::call` is that kernel built
// for the set, and `best<K, R(A...)>()` the build for the best set the running processor has, found
// by one probe per process. `by_count` turns a run-time count into the template argument of a
// kernel built for that count.
//
// Off x86-64 (the build leaves VISTREL_SIMD_X86 undefined) only `Portable` exists, and no
// intrinsics header is included.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#if VISTREL_SIMD_X86
#include <immintrin.h>
#endif

namespace vistrel::simd {

struct Portable {
  static constexpr std::size_t kLanes = 2;
};
#if VISTREL_SIMD_X86
struct Avx2 {
  static constexpr std::size_t kLanes = 4;
};
struct Avx512 {
  static constexpr std::size_t kLanes = 8;
};
#endif

enum class Level { portable, avx2, avx512 };

// The best kernel set of the running processor, probed once.
Level level();

template <class K, class Set, class Sig>
struct Entry;

template <class K, class R, class... A>
struct Entry<K, Portable, R(A...)> {
  static R call(A... a) { return K::template run<Portable>(std::forward<A>(a)...); }
};
#if VISTREL_SIMD_X86
template <class K, class R, class... A>
struct Entry<K, Avx2, R(A...)> {
  [[gnu::target("arch=x86-64-v3")]] static R call(A... a) { return K::template run<Avx2>(std::forward<A>(a)...); }
};
template <class K, class R, class... A>
struct Entry<K, Avx512, R(A...)> {
  [[gnu::target("arch=x86-64-v4")]] static R call(A... a) {
    return K::template run<Avx512>(std::forward<A>(a)...);
  }
};
#endif

// The float64 lanes of the best set of the running processor: the width `best` builds work in.
inline std::size_t best_lanes() {
#if VISTREL_SIMD_X86
  switch (level()) {
    case Level::avx512: return Avx512::kLanes;
    case Level::avx2: return Avx2::kLanes;
    case Level::portable: break;
  }
#endif
  return Portable::kLanes;
}

// Whether the running processor can run builds for Set.
template <class Set>
bool supports() {
#if VISTREL_SIMD_X86
  if constexpr (std::is_same_v<Set, Avx512>) return level() == Level::avx512;
  if constexpr (std::is_same_v<Set, Avx2>) return level() != Level::portable;
#endif
  return true;
}

// Kernel K built for the best set the running processor has.
template <class K, class Sig>
Sig* best() {
#if VISTREL_SIMD_X86
  switch (level()) {
    case Level::avx512: return &Entry<K, Avx512, Sig>::call;
    case Level::avx2: return &Entry<K, Avx2, Sig>::call;
    case Level::portable: break;
  }
#endif
  return &Entry<K, Portable, Sig>::call;
}

// f.template operator()<N>() for the run-time count n in [Lo, Hi], or `otherwise` outside it.
template <int Lo, int Hi, class R, class F>
R by_count(int n, F&& f, R otherwise) {
  if (n < Lo || n > Hi) return otherwise;
  R out = otherwise;
  [&]<int... I>(std::integer_sequence<int, I...>) {
    (void)((n == Lo + I ? (out = f.template operator()<Lo + I>(), true) : false) || ...);
  }(std::make_integer_sequence<int, Hi - Lo + 1>{});
  return out;
}

// Fixed-width float64 vectors for kernels written once over the lane count L. A kernel that
// computes each element with the same expression at every width gives the same result at every
// width (the sets with fused multiply-add round a*b+c once, the portable set twice).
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

}  // namespace vistrel::simd

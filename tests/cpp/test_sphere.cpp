/*
 * Tests the 642-vertex odf8 sphere tables and the peak search built on them. The tables are
 * checked for size, for antipodal symmetry (vertex i+321 is the negation of vertex i) and for
 * forming a closed triangulation. SpherePeakFinder is driven with synthetic lobes to check the
 * threshold, the angular separation, the tie order, the neighbour lists at the equator, and that
 * batched rows equal single calls. refine_with_sh is checked to climb to the maximum of an SH
 * function, and VertexSearch's cell lookup is compared bit for bit with its full scan.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <tbb/task_arena.h>
#include <vector>

#include "zvf/sh/basis.hpp"
#include "zvf/sphere/hemisphere362.hpp"
#include "zvf/sphere/odf8.hpp"
#include "zvf/sphere/peak_finder.hpp"
#include "zvf/sphere/vertex_search.hpp"

using namespace vistrel::zvf;

namespace {

// The products are summed in double, so thresholds such as cos(2e-3) ≈ 0.999998 are tested with
// more than float precision.
double dot(const Vec3f& a, const Vec3f& b) {
  return static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] + static_cast<double>(a[2]) * b[2];
}

// A sharp lobe around each of the given vertex directions with the given heights.
std::vector<float> lobes(const std::vector<Vec3f>& v, const std::vector<std::pair<Vec3f, float>>& l, bool axial) {
  std::vector<float> a(v.size(), 0.0f);
  // Each vertex keeps the highest of the lobes. The 40th power of the cosine makes each lobe
  // narrow: at 20 degrees, cos = 0.94 and 0.94^40 ≈ 0.08 of the height.
  for (std::size_t i = 0; i < v.size(); ++i)
    for (const auto& [d, h] : l) {
      double c = dot(v[i], d);
      // With axial set, the sign of the cosine is dropped, so a lobe also rises at the antipode of
      // its direction; otherwise negative cosines are clamped to 0.
      if (axial) c = std::fabs(c);
      a[i] = std::max(a[i], static_cast<float>(h * std::pow(std::max(c, 0.0), 40)));
    }
  return a;
}

// Tournier coefficients of sum_l (2l+1)/(4 pi) P_l(u . d): maximal at u = d.
std::vector<float> zonal_coeffs(const ShBasisKind& kind, const std::array<double, 3>& d) {
  // The coefficients are the basis row evaluated at d, computed in double and then narrowed to
  // float for the float-coefficient calls.
  std::vector<double> row(kind.ncoeffs());
  kind.row(d, row);
  return std::vector<float>(row.begin(), row.end());
}

}  // namespace

TEST(Odf8, Tables) {
  const auto& v = odf8_vertices_ras();
  const auto& f = odf8_faces();
  ASSERT_EQ(v.size(), 642u);
  ASSERT_EQ(f.size(), 1280u);
  // The stored rows with x and y negated.
  EXPECT_EQ(v[0], (Vec3f{-0.0f, -0.0f, 1.0f}));
  EXPECT_EQ(v[1], (Vec3f{-0.0426295921f, -0.131200388f, 0.990438879f}));
  EXPECT_EQ(v[2], (Vec3f{0.111605711f, -0.0810863003f, 0.990438879f}));
  EXPECT_EQ(v[321], (Vec3f{-0.0f, -0.0f, -1.0f}));
  EXPECT_EQ(v[641], (Vec3f{-0.809017003f, 0.587785244f, 0.0f}));
  // The first 321 vertices have z ≥ 0, and vertex i+321 is exactly the negation of vertex i, so
  // the first 321 form the hemisphere that the standard finder uses.
  for (std::size_t i = 0; i < 321; ++i) {
    EXPECT_GE(v[i][2], 0.0f) << i;
    for (int k = 0; k < 3; ++k) ASSERT_EQ(v[i + 321][k], -v[i][k]) << i;
    EXPECT_NEAR(dot(v[i], v[i]), 1.0, 1e-6);
  }
  EXPECT_EQ(f[0], (Face{2, 0, 1}));
  EXPECT_EQ(f[1], (Face{6, 2, 1}));
  EXPECT_EQ(f[2], (Face{4, 0, 2}));
  EXPECT_EQ(f[1279], (Face{268, 269, 641}));
  // A closed triangulation: every edge in exactly two faces, and small triangles only.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  for (const auto& t : f)
    for (int k = 0; k < 3; ++k) {
      auto a = t[k], b = t[(k + 1) % 3];
      edges[{std::min(a, b), std::max(a, b)}]++;
      // cos 11.5° ≈ 0.98, so every edge must span less than about 11.5 degrees of arc.
      EXPECT_GT(dot(v[a], v[b]), 0.98) << a << "-" << b;
    }
  // Each edge lying in two faces gives 3 × 1280 / 2 = 1920 edges, and 642 − 1920 + 1280 = 2 is the
  // vertex–edge–face count of a closed sphere.
  EXPECT_EQ(edges.size(), 1920u);
  for (const auto& [e, n] : edges) EXPECT_EQ(n, 2) << e.first << "-" << e.second;
  // Every vertex of the full sphere has 5 or 6 neighbours (12 icosahedron corners have 5).
  auto full = SpherePeakFinder::create(v, f, PeakFinderConfig{});
  int fives = 0;
  for (std::size_t i = 0; i < 642; ++i) {
    const auto n = full.neighbours(i).size();
    EXPECT_TRUE(n == 5 || n == 6) << i;
    fives += n == 5;
  }
  EXPECT_EQ(fives, 12);
}

TEST(Odf8, LazyTablesAndStandardFinderAreShared) {
  std::vector<const void*> seen(8);
  std::vector<std::thread> ts;
  // Eight threads race to the first call, and every one must see the same address, so the lazy
  // table is built once and then shared.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[i] = &standard_peak_finder(); });
  for (auto& t : ts) t.join();
  for (auto p : seen) EXPECT_EQ(p, seen[0]);
  const auto& s = standard_peak_finder();
  EXPECT_EQ(s.nvertices(), 321u);
  EXPECT_EQ(s.config().npeaks, 5u);
  EXPECT_EQ(s.config().relative_threshold, 0.5f);
  EXPECT_EQ(s.config().min_separation_deg, 25.0f);
  EXPECT_EQ(&odf8_vertices_ras(), &odf8_vertices_ras());
  // Blank lines are skipped by the parsers.
  EXPECT_EQ(parse_vertices("\n 1 2 3 \n\n  \n4 5 6").size(), 2u);
  // CRLF line endings are accepted as well, and the blank second line yields no face.
  EXPECT_EQ(parse_faces("1 2 3\r\n\r\n").size(), 1u);
}

TEST(PeakFinder, NothingPositiveGivesNoPeaks) {
  const auto& f = standard_peak_finder();
  // Only positive, non-NaN amplitudes can become peaks; rows that are all zero, all negative or
  // all NaN give nothing.
  EXPECT_TRUE(f.find_peaks(std::vector<float>(321, 0.0f)).empty());
  EXPECT_TRUE(f.find_peaks(std::vector<float>(321, -1.0f)).empty());
  EXPECT_TRUE(f.find_peaks(std::vector<float>(321, std::nanf(""))).empty());
  // A row whose length differs from the vertex count (320 against 321) throws instead of returning
  // an empty result.
  EXPECT_THROW(f.find_peaks(std::vector<float>(320, 1.0f)), std::logic_error);
}

TEST(PeakFinder, CrossingLobesThresholdAndSeparation) {
  const auto& v = odf8_vertices_ras();
  const std::vector<Vec3f> hemi(v.begin(), v.begin() + 321);
  // Vertex 0 (+z) and an equator vertex at 90 degrees.
  std::size_t eq = 0;
  // This keeps the last equator vertex (z == 0) in index order; it cannot be vertex 0, which is
  // the +z pole.
  for (std::size_t i = 0; i < 321; ++i)
    if (v[i][2] == 0.0f) eq = i;
  ASSERT_GT(eq, 0u);
  // The second lobe is set either to exactly half of the strongest or one float step below half.
  // The first keeps 2 peaks and the second keeps 1, which pins an inclusive comparison against
  // relative_threshold × max.
  for (auto [second, kept] : {std::pair{0.5f, 2u}, std::pair{std::nextafter(0.5f, 0.0f), 1u}}) {
    // Because v·v is not exactly 1 in float, a lobe at its own vertex is only close to its height,
    // so the exact values are written back before comparing.
    auto a = lobes(hemi, {{v[0], 1.0f}, {v[eq], second}}, true);
    a[eq] = second;  // exactly half of the strongest (or just below)
    auto p = standard_peak_finder().find_peaks(a);
    ASSERT_EQ(p.size(), kept) << second;
    EXPECT_EQ(p[0].direction, v[0]);
    EXPECT_EQ(p[0].amplitude, 1.0f);
    if (kept == 2) {
      EXPECT_EQ(p[1].direction, v[eq]);
      EXPECT_EQ(p[1].amplitude, 0.5f);
    }
  }
  // npeaks 0 still yields one peak.
  auto one = SpherePeakFinder::for_dsistudio_odf8({0, 0.5f, 25.0f});
  auto a = lobes(hemi, {{v[0], 1.0f}, {v[eq], 0.9f}}, true);
  EXPECT_EQ(one.find_peaks(a).size(), 1u);
  // With npeaks 5, both lobes are kept, because 0.9 is above half of 1.0 and the two directions
  // are 90 degrees apart.
  EXPECT_EQ(SpherePeakFinder::for_dsistudio_odf8({5, 0.5f, 25.0f}).find_peaks(a).size(), 2u);
  // Two lobes 20 degrees apart merge under a 25 degree separation but not under 10.
  std::size_t near = 0;
  double best = 0;
  for (std::size_t i = 0; i < 321; ++i) {
    const double c = dot(v[i], v[0]);
    // This finds the vertex closest to the pole whose angle still exceeds 18 degrees, that is, the
    // largest cosine below cos 18°.
    if (c < std::cos(18 * M_PI / 180) && c > best) best = c, near = i;
  }
  auto two = lobes(hemi, {{v[0], 1.0f}, {v[near], 0.8f}}, true);
  two[near] = 0.8f;
  // The standard 25-degree separation suppresses the weaker lobe, while a 10-degree separation
  // lets it through.
  EXPECT_EQ(standard_peak_finder().find_peaks(two).size(), 1u);
  EXPECT_EQ(SpherePeakFinder::for_dsistudio_odf8({5, 0.5f, 10.0f}).find_peaks(two).size(), 2u);
}

TEST(PeakFinder, PlateauRanksLowerIndexFirst) {
  const auto& f = standard_peak_finder();
  const auto& v = odf8_vertices_ras();
  const std::vector<Vec3f> hemi(v.begin(), v.begin() + 321);
  auto a = lobes(hemi, {{v[40], 1.0f}}, true);
  const auto nb = f.neighbours(40);
  // The highest-index neighbour is taken, so under index ordering the tie partner ranks after
  // vertex 40.
  const std::uint32_t j = *std::max_element(nb.begin(), nb.end());
  ASSERT_GT(j, 40u);
  a[j] = a[40];  // both are candidates (ties allowed); 40 ranks first, j is too close
  auto p = f.find_peaks(a);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].direction, v[40]);
  // With a tiny separation both plateau vertices are kept, lower index first.
  auto q = SpherePeakFinder::for_dsistudio_odf8({5, 0.5f, 0.1f}).find_peaks(a);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].direction, v[40]);
  EXPECT_EQ(q[1].direction, v[j]);
}

TEST(PeakFinder, AntipodesOnAFullSphereCountAsOneDirection) {
  const auto& v = odf8_vertices_ras();
  auto full = SpherePeakFinder::create(v, odf8_faces(), PeakFinderConfig{});
  // On the full sphere, 351 = 30 + 321, so vertex 351 is the antipode of vertex 30. With axial
  // off, each lobe stays on its own side, and only the stronger one along the shared axis is
  // reported.
  auto a = lobes(v, {{v[30], 1.0f}, {v[351], 0.9f}}, false);
  auto p = full.find_peaks(a);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].direction, v[30]);
}

TEST(PeakFinder, EquatorVerticesSeeOnlyUpperNeighbours) {
  const auto& f = standard_peak_finder();
  const auto& v = odf8_vertices_ras();
  std::size_t n_eq = 0;
  for (std::size_t i = 0; i < 321; ++i) {
    // Neighbour lists of the hemisphere finder never name a lower-half vertex. Equator vertices
    // therefore have fewer than 5 neighbours, because the ones below are dropped.
    for (auto j : f.neighbours(i)) EXPECT_LT(j, 321u);
    if (v[i][2] == 0.0f) {
      ++n_eq;
      EXPECT_LT(f.neighbours(i).size(), 5u) << i;
    }
  }
  EXPECT_GT(n_eq, 0u);
  // A lobe centred on an equator vertex is found there, although its full-sphere neighbours
  // below the equator would be as high.
  std::size_t e = 0;
  for (std::size_t i = 0; i < 321; ++i)
    if (v[i][2] == 0.0f) e = i;
  const std::vector<Vec3f> hemi(v.begin(), v.begin() + 321);
  auto p = f.find_peaks(lobes(hemi, {{v[e], 1.0f}}, true));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].direction, v[e]);
}

TEST(PeakFinder, RowsAndOffsets) {
  const auto& f = standard_peak_finder();
  const auto& v = odf8_vertices_ras();
  const std::vector<Vec3f> hemi(v.begin(), v.begin() + 321);
  std::vector<float> rows;
  auto r0 = lobes(hemi, {{v[0], 1.0f}, {v[320], 0.8f}}, true);
  auto r2 = lobes(hemi, {{v[100], 2.0f}}, true);
  // The exact heights are written back so that the amplitudes can be compared with ==.
  r0[0] = 1.0f;
  r0[320] = 0.8f;
  r2[100] = 2.0f;
  rows.insert(rows.end(), r0.begin(), r0.end());
  // The middle row is all zero and contributes no peaks.
  rows.insert(rows.end(), 321, 0.0f);
  rows.insert(rows.end(), r2.begin(), r2.end());
  auto out = f.find_peaks_rows(rows, 3);
  // The offsets are a prefix count with one entry more than the rows: row 0 has 2 peaks (0→2), row
  // 1 has none (2→2) and row 2 has one (2→3). Row r owns entries offsets[r] through offsets[r+1]−1
  // of directions and amplitudes.
  EXPECT_EQ(out.offsets, (std::vector<std::uint32_t>{0, 2, 2, 3}));
  ASSERT_EQ(out.directions.size(), 3u);
  EXPECT_EQ(out.directions[2], v[100]);
  EXPECT_EQ(out.amplitudes, (std::vector<float>{1.0f, 0.8f, 2.0f}));
}

TEST(PeakRefine, ConvergesToTheMaximumOfAnShFunction) {
  // d0 is a unit vector: 0.09 + 0.25 + 0.66 = 1.
  const std::array<double, 3> d0 = {0.3, -0.5, std::sqrt(1 - 0.34)};
  for (const auto& kind : {ShBasisKind::tournier07(8), ShBasisKind::descoteaux07(8, false, false),
                           ShBasisKind::descoteaux07(8, false, true)}) {
    const auto c = zonal_coeffs(kind, d0);
    std::vector<double> row(kind.ncoeffs());
    kind.row(d0, row);
    double fmax = 0;
    // fmax is the SH function evaluated at d0 itself, the value the refined amplitude must reach.
    for (std::size_t j = 0; j < row.size(); ++j) fmax += row[j] * c[j];
    // Start from the nearest odf8 vertex.
    const auto& v = odf8_vertices_ras();
    Vec3f start = v[0];
    // The start is the vertex with the largest dot product with d0, searched over all 642
    // vertices.
    for (const auto& p : v)
      if (p[0] * d0[0] + p[1] * d0[1] + p[2] * d0[2] > start[0] * d0[0] + start[1] * d0[1] + start[2] * d0[2]) start = p;
    const Peak r = refine_with_sh(start, c, kind);
    const double cosang = r.direction[0] * d0[0] + r.direction[1] * d0[1] + r.direction[2] * d0[2];
    // Passing requires the refined direction to lie within 2 milliradians of d0, and the amplitude
    // to lie within 0.1 % of fmax.
    EXPECT_GT(cosang, std::cos(2e-3)) << static_cast<int>(kind.family) << kind.legacy;
    EXPECT_NEAR(r.amplitude, fmax, 1e-3 * fmax);
  }
}

TEST(PeakRefine, ZeroGradientNeverMoves) {
  // A constant function: zero gradient everywhere, so u = 0, s = 0.2 and no movement.
  const auto kind = ShBasisKind::tournier07(4);
  std::vector<float> c(15, 0.0f);
  c[0] = 2.0f;
  // The start (0, 3, 4) has length 5, so a result that does not move is the normalised start (0,
  // 0.6, 0.8).
  const Peak r = refine_with_sh({0.0f, 3.0f, 4.0f}, c, kind);
  EXPECT_EQ(r.direction, (Vec3f{0.0f, 0.6f, 0.8f}));
  // Only c[0] is nonzero, so the amplitude is 2 times the same constant wherever the direction
  // lands.
  EXPECT_NEAR(r.amplitude, 2.0 * 0.28209479177387814, 1e-7);
}

TEST(PeakRefine, FindPeaksWithShDropsNonPositive) {
  const auto& f = standard_peak_finder();
  const auto& v = odf8_vertices_ras();
  const auto kind = ShBasisKind::tournier07(8);
  const std::array<double, 3> d0 = {v[50][0], v[50][1], v[50][2]};
  auto c = zonal_coeffs(kind, d0);
  const std::vector<Vec3f> hemi(v.begin(), v.begin() + 321);
  auto amps = lobes(hemi, {{v[50], 1.0f}}, true);
  // Peaks chosen from amps are refined on the SH function given by c, and the single result lies
  // within 2 milliradians of v[50].
  auto p = f.find_peaks_with_sh(amps, c, kind);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_GT(dot(p[0].direction, v[50]), std::cos(2e-3));
  for (auto& x : c) x = -x;  // the SH function is negative where the samples peak
  // Negating c leaves amps unchanged, so a vertex peak is still chosen, but its refined value is
  // not positive and the peak is dropped.
  EXPECT_TRUE(f.find_peaks_with_sh(amps, c, kind).empty());
}

TEST(PeakFinder, RowsAreIdenticalForAnyThreadCount) {
  const auto& f = standard_peak_finder();
  const auto& v = odf8_vertices_ras();
  const std::vector<Vec3f> hemi(v.begin(), v.begin() + 321);
  std::vector<float> rows;
  for (std::size_t r = 0; r < 500; ++r) {
    // Each row has a lobe at vertex r mod 321 and a weaker one of height 0.6 to 0.649 at vertex
    // (7r + 100) mod 321. Rows therefore differ in peak count and position.
    auto a = lobes(hemi, {{v[r % 321], 1.0f}, {v[(7 * r + 100) % 321], 0.6f + 0.001f * (r % 50)}}, true);
    rows.insert(rows.end(), a.begin(), a.end());
  }
  const PeakRows ref = f.find_peaks_rows(rows, 500);
  for (int n : {1, 2, 3}) {
    // The task_arena caps TBB at n slots, so find_peaks_rows runs with 1, 2 and 3 threads, and
    // each run must equal the default-arena result element by element.
    tbb::task_arena arena(n);
    PeakRows got;
    arena.execute([&] { got = f.find_peaks_rows(rows, 500); });
    EXPECT_EQ(got.offsets, ref.offsets);
    EXPECT_EQ(got.amplitudes, ref.amplitudes);
    EXPECT_EQ(got.directions, ref.directions);
  }
  // Row by row it is find_peaks.
  for (std::size_t r = 0; r < 500; r += 97) {
    // Every 97th row is checked against find_peaks on its 321-float slice, with the expected count
    // taken from the offset difference.
    const auto p = f.find_peaks(std::span<const float>(rows).subspan(r * 321, 321));
    ASSERT_EQ(p.size(), ref.offsets[r + 1] - ref.offsets[r]);
    for (std::size_t k = 0; k < p.size(); ++k) EXPECT_EQ(p[k].amplitude, ref.amplitudes[ref.offsets[r] + k]);
  }
}

TEST(VertexSearch, SignedAndAxialNearestWithTies) {
  // Vertices 1 and 2 are the same direction, and vertex 3 is their antipode.
  VertexSearch s(std::vector<Vec3f>{{0, 1, 0}, {1, 0, 0}, {1, 0, 0}, {-1, 0, 0}});
  EXPECT_EQ(s.max_dot({1, 0, 0}), 1u);   // the lower of two equal vertices
  EXPECT_EQ(s.max_dot({-1, 0, 0}), 3u);  // the antipode is another vertex
  EXPECT_EQ(s.max_abs_dot({-1, 0, 0}), (std::pair<std::uint32_t, float>{1u, -1.0f}));  // axis: lower index, signed product
  EXPECT_EQ(s.max_abs_dot({0, 0, 0}).first, 0u);  // every product 0: vertex 0
  // (0, 0, 1) is orthogonal to all four vertices, so every product is ±0, and the lowest index, 0,
  // wins the tie.
  EXPECT_EQ(s.max_dot({0, 0, 1}), 0u);
}

// The cell lookup of the axial search gives the full scan's answer, ties and signs included: random
// directions, every vertex and its antipode, midpoints of vertex pairs (near-ties), cube-map cell
// borders, and directions that are not unit vectors.
TEST(VertexSearch, CellLookupEqualsFullScan) {
  const auto& odf8 = odf8_vertices_ras();
  // The three vertex sets are the 362-point hemisphere, the first kOdf8Hemisphere odf8 vertices,
  // and the whole odf8 sphere.
  const std::vector<Vec3f> sets[] = {hemisphere362_vertices(), {odf8.begin(), odf8.begin() + kOdf8Hemisphere}, odf8};
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  const auto unit = [](Vec3f v) {
    const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return Vec3f{v[0] / n, v[1] / n, v[2] / n};
  };
  for (const auto& vertices : sets) {
    VertexSearch s(vertices);
    EXPECT_TRUE(s.has_cells());
    std::vector<Vec3f> dirs;
    // There are 20000 random unit directions from normalised Gaussian triples, and the fixed seed
    // 7 makes the set repeat from run to run.
    for (int i = 0; i < 20000; ++i) dirs.push_back(unit({normal(rng), normal(rng), normal(rng)}));
    for (std::size_t i = 0; i < vertices.size(); ++i) {
      const Vec3f& v = vertices[i];
      dirs.push_back(v);
      dirs.push_back({-v[0], -v[1], -v[2]});
      // (i·37 + 11) mod size pairs each vertex with a fixed partner. Normalised sums and
      // differences fall on bisectors, where two vertices nearly tie.
      const Vec3f& w = vertices[(i * 37 + 11) % vertices.size()];
      dirs.push_back(unit({v[0] + w[0], v[1] + w[1], v[2] + w[2]}));
      dirs.push_back(unit({v[0] - w[0], v[1] - w[1], v[2] - w[2]}));
    }
    for (float a : {-1.0f, -0.5f, -0.125f, 0.0f, 0.125f, 0.5f, 1.0f})
      for (float b : {-1.0f, -0.0625f, 0.0f, 0.0625f, 1.0f}) {
        dirs.push_back(unit({1.0f, a, b}));
        dirs.push_back(unit({a, -1.0f, b}));
        dirs.push_back(unit({b, a, 1.0f}));
      }
    dirs.push_back({0, 0, 0});
    dirs.push_back({2, 0, 0});
    // Neither the zero vector nor the NaN direction has a meaningful nearest vertex, but the
    // lookup must still return the scan's index and bits.
    dirs.push_back({std::nanf(""), 0, 1});
    for (const auto& d : dirs) {
      const auto got = s.max_abs_dot(d), want = s.max_abs_dot_all(d);
      ASSERT_EQ(got.first, want.first) << d[0] << " " << d[1] << " " << d[2];
      // Comparing bit patterns makes −0 against +0, or differing NaNs, count as mismatches, which
      // float == would hide.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got.second), std::bit_cast<std::uint32_t>(want.second));
    }
  }
}

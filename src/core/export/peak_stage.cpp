/*
 * Samples SH rows on the odf8 hemisphere and finds their peaks in parallel, with per-peak
 * dispersion and optionally per-peak QA and per-row GFA. Rows are handled in fixed 64-row blocks,
 * each filling its own BlockPeaks, while each thread reuses one Scratch of vectors and a
 * segmenter. Peak counts are written straight into the result by row index. After the parallel
 * loop the blocks are concatenated in block order, so peak order is row order whatever the
 * scheduling. prepare_peak_stage touches the shared dispersion tables ahead of time.
 */
#include "core/export/peak_stage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/export/fixel_dispersion.hpp"
#include "zvf/sphere/odf8.hpp"

namespace vistrel {
namespace {

// Rows are handled in fixed blocks so that the partition, and with it the assembly, never depends
// on the scheduler; each block collects its peaks in its own lists.
constexpr std::size_t kBlock = 64;

// Peak lists of one block, filled by whichever thread runs that block and kept until assembly.
struct BlockPeaks {
  std::vector<zvf::Vec3f> directions;
  std::vector<float> amplitude, dispersion, qa;
};

// Per-thread buffers, reused for every row that thread handles, so the row loop does no allocation
// for them.
struct Scratch {
  Eigen::VectorXf row, samples;
  DispersionSegmenter segmenter;
  std::vector<zvf::Peak> peaks;
};

// sqrt(n/(n-1) * (sum a^2 - (sum a)^2 / n) / sum a^2) in 32-bit arithmetic; 0 without energy.
float gfa_of(std::span<const float> a) {
  const std::size_t n = a.size();
  float s = 0.0f, s2 = 0.0f;
  for (float v : a) {
    s += v;
    s2 += v * v;
  }
  // n <= 1 avoids the division by n-1, and !(s2 > 0) also catches a NaN sum. For {1, 0}: s=1,
  // s2=1, so 2/1*(1-0.5)/1 = 1 and GFA is 1; for {1, 1} the result is 0.
  if (n <= 1 || !(s2 > 0.0f)) return 0.0f;
  const float nf = static_cast<float>(n);
  // max(0, ...) absorbs a slightly negative difference from float rounding before the square root.
  return std::sqrt(std::max(0.0f, nf / (nf - 1.0f) * (s2 - s * s / nf) / s2));
}

}  // namespace

void sample_nonnegative(const zvf::BasisMatrix& plan, const Eigen::VectorXf& row, Eigen::VectorXf& samples) {
  // noalias lets Eigen write the product straight into samples, which never shares storage with
  // row.
  samples.noalias() = plan * row;
  // A NaN fails the comparison, so it is set to 0 as well as negatives.
  for (float& a : samples) a = a > 0.0f ? a : 0.0f;
}

void prepare_peak_stage() { FixelDispersion::for_odf8_sphere(); }

PeakStageResult extract_peaks(const FloatRows& rows, const zvf::BasisMatrix& plan, const PeakStageOptions& opt) {
  const std::size_t n = rows.rows(), k = rows.ncols();
  const auto hemi = zvf::odf8_hemisphere_ras();
  // A mismatch between plan and rows throws instead of returning an error.
  if (static_cast<std::size_t>(plan.rows()) != hemi.size() || static_cast<std::size_t>(plan.cols()) != k)
    throw std::logic_error("extract_peaks: the sampling plan does not match the rows");
  const zvf::SpherePeakFinder finder = zvf::SpherePeakFinder::for_dsistudio_odf8(opt.finder);
  const FixelDispersion& dispersion = FixelDispersion::for_odf8_sphere();

  PeakStageResult out;
  out.counts.assign(n, 0);
  if (opt.qa_and_gfa) out.gfa.assign(n, 0.0f);
  // Ceiling division: 130 rows give 3 blocks of 64, 64 and 2.
  std::vector<BlockPeaks> blocks((n + kBlock - 1) / kBlock);
  Heartbeat heartbeat(opt.label, n, opt.interval, opt.quiet, opt.sink);
  // Each thread's Scratch is built on first use, with zeroed vectors sized to the rows and the
  // hemisphere and its own segmenter.
  tbb::enumerable_thread_specific<Scratch> scratch([&] {
    return Scratch{Eigen::VectorXf::Zero(static_cast<Eigen::Index>(k)),
                   Eigen::VectorXf::Zero(static_cast<Eigen::Index>(hemi.size())), dispersion.segmenter(), {}};
  });
  // The range runs over block indices, so one thread handles a whole block and its BlockPeaks
  // needs no locking.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    Scratch& s = scratch.local();
    // The spans alias the Eigen storage, so rows.get fills s.row, which sample_nonnegative then
    // reads.
    const std::span<float> row(s.row.data(), k), samples(s.samples.data(), hemi.size());
    for (std::size_t b = r.begin(); b != r.end(); ++b) {
      BlockPeaks& bp = blocks[b];
      for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
        rows.get(i, row);
        sample_nonnegative(plan, s.row, s.samples);
        // The smallest sample of the row is the floor that QA subtracts from each peak amplitude.
        float lowest = std::numeric_limits<float>::infinity();
        for (float a : samples) lowest = std::min(lowest, a);
        finder.find_peaks_with_sh_into(samples, row, opt.refine, s.peaks);
        const std::vector<zvf::Peak>& peaks = s.peaks;
        s.segmenter.push_voxel(samples, peaks, bp.dispersion);
        for (const auto& p : peaks) {
          bp.directions.push_back(p.direction);
          bp.amplitude.push_back(p.amplitude);
          if (opt.qa_and_gfa) bp.qa.push_back(std::max(0.0f, p.amplitude - lowest));
        }
        // Each row index belongs to exactly one block, so these writes never collide between
        // threads.
        out.counts[i] = static_cast<std::uint32_t>(peaks.size());
        if (opt.qa_and_gfa) out.gfa[i] = gfa_of(samples);
        heartbeat.tick();
      }
    }
  });
  std::move(heartbeat).finish();

  std::size_t total = 0;
  for (const auto& b : blocks) total += b.directions.size();
  out.directions.reserve(total);
  out.amplitude.reserve(total);
  out.dispersion.reserve(total);
  // With QA off no capacity is reserved, and the blocks' empty qa lists add nothing below.
  out.qa.reserve(opt.qa_and_gfa ? total : 0);
  // Block order equals row order, so the concatenated lists line up with counts.
  for (auto& b : blocks) {
    out.directions.insert(out.directions.end(), b.directions.begin(), b.directions.end());
    out.amplitude.insert(out.amplitude.end(), b.amplitude.begin(), b.amplitude.end());
    out.dispersion.insert(out.dispersion.end(), b.dispersion.begin(), b.dispersion.end());
    out.qa.insert(out.qa.end(), b.qa.begin(), b.qa.end());
    // Each block's memory is released as soon as it has been copied.
    b = BlockPeaks{};
  }
  return out;
}

}  // namespace vistrel

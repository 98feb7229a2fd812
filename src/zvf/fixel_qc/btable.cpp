/*
 * Scores the b-table conventions by rerunning one prepared chain search on the fixel directions
 * remapped through each convention, and keeps the highest score. The permutation acts in voxel
 * axes through the unit-column frame N. Preparation is done once and reused for all 24 candidates.
 */
#include "zvf/fixel_qc/btable.hpp"

#include <string_view>

#include <Eigen/Core>

#include "zvf/fixel_qc/chains.hpp"
#include "zvf/fixel_qc/grid.hpp"

namespace vistrel::zvf {
namespace {

// Row i takes component (digit i) of the input, negated when the suffix names axis i.
Eigen::Matrix3d label_matrix(std::string_view label) {
  Eigen::Matrix3d p = Eigen::Matrix3d::Zero();
  // For "120", row 0 takes input component 1, row 1 takes component 2 and row 2 takes component 0;
  // the letter at index 4 picks the row to negate.
  for (int i = 0; i < 3; ++i) p(i, label[i] - '0') = 1.0;
  if (label.size() == 5) p.row(label[4] - 'x') *= -1.0;
  return p;
}

}  // namespace

ZvfResult<BTableCheck> check_btable(const ZvfDataset& dataset, const FixelQcSettings& settings) {
  auto frame = from_header(dataset.header);
  if (!frame) return zvf_fail(frame.error());
  auto prepared = PreparedChains::create(dataset, settings);
  if (!prepared) return zvf_fail(prepared.error());

  const std::vector<Vec3f> dirs = dataset.directions();
  std::vector<Vec3f> moved(dirs.size());
  BTableCheck out;
  out.best = kBTableLabels[0];
  for (const char* label : kBTableLabels) {
    // Conjugating by N applies the permutation in voxel axes and maps back to world axes; N has
    // unit columns, so voxel sizes do not stretch the result.
    const Eigen::Matrix3d t = frame->n * label_matrix(label) * frame->n_inv;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      const Eigen::Vector3d v = t * Eigen::Vector3d(dirs[i][0], dirs[i][1], dirs[i][2]);
      moved[i] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
    }
    const std::optional<double> score = prepared->run(moved).chain_length_mm;
    out.candidates.push_back({label, score});
    // A candidate with no score never becomes best, and the strict > lets ties keep the earlier
    // label, so "012" stays best on a tie.
    if (score && (!out.best_score || *score > *out.best_score)) {
      out.best = label;
      out.best_score = score;
    }
  }
  out.current_score = out.candidates.front().score;
  out.current_is_best = out.best == kBTableLabels[0];
  return out;
}

}  // namespace vistrel::zvf

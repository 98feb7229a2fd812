"""qc_assess with a mask on a 96x96x60 series of 102 volumes, against one NumPy copy of the same input.

The report reads the whole series several times (two correlation passes over all voxels, two over
the mask, one for the slice check) and smooths every volume in-plane, so a small multiple of one
plain copy of the input is the floor it can approach.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from common import timed  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import gradient_scheme  # noqa: E402


def series(shape=(96, 96, 60), seed=0):
    """A smooth head-like series with an ellipsoidal mask: 6 b=0 and 96 directions at b=1000."""
    bvals, bvecs = gradient_scheme([1000.0], [96])
    rng = np.random.default_rng(seed)
    c = (np.array(shape) - 1) / 2.0
    grid = np.meshgrid(*(np.arange(s, dtype=np.float32) for s in shape), indexing="ij")
    radius = np.sqrt(sum(((g - ci) / (s / 2.0)) ** 2 for g, ci, s in zip(grid, c, shape)))
    mask = radius <= 0.9
    # Anisotropy along x, varying across the volume so the correlations are not trivial.
    fa = (0.5 + 0.4 * np.cos(grid[1] / 7.0)).astype(np.float32)
    base = np.where(mask, 1000.0, 50.0).astype(np.float32)
    adc = 0.8e-3 + 0.9e-3 * fa[..., None] * (bvecs[:, 0] ** 2)[None, None, None, :]
    data = base[..., None] * np.exp(-bvals[None, None, None, :] * adc)
    data = data.astype(np.float32) + rng.normal(0.0, 20.0, data.shape).astype(np.float32)
    return np.ascontiguousarray(data, dtype=np.float32), bvals, bvecs, mask


def main():
    data, bvals, bvecs, mask = series()
    print(f"series {data.shape}, {data.nbytes / 1e6:.0f} MB, mask {int(mask.sum())} voxels, "
          f"{os.cpu_count()} logical CPUs")
    # Alternate the two so that both see the same load on a shared machine; keep the best of each.
    t_copy = t_qc = float("inf")
    for _ in range(5):
        t, _ = timed(lambda: data.copy())
        t_copy = min(t_copy, t)
        t, rep = timed(lambda: _vistrel.qc_assess(data, bvals, bvecs, mask))
        t_qc = min(t_qc, t)
    print(f"  ndc {rep['ndc']:.4f}  ndc_masked {rep['ndc_masked']:.4f}  "
          f"dcr {rep['dwi_contrast_ratio']:.4f}  dcr_masked {rep['dwi_contrast_ratio_masked']:.4f}  "
          f"flagged {len(rep['outlier_slices']['flagged'])}")
    print("qc_assess (mask, default options) vs one NumPy copy of the same input, best of 5")
    print(f"  {'vistrel qc_assess':<32} {t_qc:8.3f} s")
    print(f"  {'numpy data.copy()':<32} {t_copy:8.3f} s")
    print(f"  ratio qc_assess / copy: {t_qc / t_copy:.2f}x (target: at most 10x)")

if __name__ == "__main__":
    main()

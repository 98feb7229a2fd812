"""Gradient-table check: qc_fixel_coherence against MRtrix3's dwigradcheck on the same DWI.

The multi-shell phantom with oblique white-matter bundles (`white_matter="tracts"`, Rician noise),
once with the table as acquired and once with the b-vectors' x sign flipped. Ours is timed as the
whole road from the DWI (dti_fit_restore, then qc_fixel_coherence with the gradient check) and as
the check alone; dwigradcheck fits tensors and tracks streamlines for each of its 24 axis
permutations and flips. Both report the best convention: ours as a label, dwigradcheck as the
corrected table it exports, which is compared with the table it was given.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import ensure_mrtrix, report, timed, write_mrtrix_inputs  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (32, 32, 22)
SIGMA = 20.0
FLIP_X = np.diag([-1.0, 1.0, 1.0])


def label_matrix(label: str) -> np.ndarray:
    """The signed permutation of a b-table label: row i picks component (digit i), a suffix
    fx / fy / fz negates row 0 / 1 / 2."""
    p = np.zeros((3, 3))
    for i in range(3):
        p[i, int(label[i])] = 1.0
    if len(label) == 5:
        p["xyz".index(label[4])] *= -1
    return p


def same_convention(a: np.ndarray, b: np.ndarray) -> bool:
    """Signed permutations that act alike on axes (a global sign flips no fibre)."""
    return np.array_equal(a, b) or np.array_equal(a, -b)


def dwigradcheck(p, folder: pathlib.Path, threads: int):
    """Runs dwigradcheck on the phantom; returns the signed permutation Q with corrected = Q given."""
    write_mrtrix_inputs(p, folder)
    out = folder / "corrected.b"
    subprocess.run(["dwigradcheck", str(folder / "dwi.nii"), "-grad", str(folder / "grad.b"), "-mask",
                    str(folder / "mask.nii"), "-export_grad_mrtrix", str(out), "-nthreads", str(threads), "-force",
                    "-quiet", "-scratch", str(folder)], check=True, cwd=folder, stdout=subprocess.DEVNULL)
    given = np.loadtxt(folder / "grad.b")[:, :3]
    corrected = np.loadtxt(out)[:, :3]
    dwi = np.linalg.norm(given, axis=1) > 0
    q, *_ = np.linalg.lstsq(given[dwi], corrected[dwi], rcond=None)
    return np.round(q.T)


def main():
    threads = os.cpu_count() or 1
    acquired = make_phantom("multi_shell", shape=SHAPE, noise_sigma=SIGMA, white_matter="tracts")
    flipped = dataclasses.replace(acquired, bvecs=acquired.bvecs @ FLIP_X)
    print(f"phantom multi_shell, tracts {SHAPE}: {int(acquired.mask.sum())} mask voxels, "
          f"{int((acquired.n_fibres > 0).sum())} in bundles, {acquired.data.shape[3]} volumes, noise sigma {SIGMA}, "
          f"{threads} threads")

    def ours(p, n_threads):
        fit = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, n_threads=n_threads)
        return _vistrel.qc_fixel_coherence(fit["principal_dir"], fit["fa"], p.mask, p.affine, n_threads=n_threads)

    results = {}
    for name, p in (("acquired", acquired), ("x-flipped", flipped)):
        t_all, r = timed(lambda: ours(p, threads), repeat=3)
        t_one, _ = timed(lambda: ours(p, 1), repeat=3)
        fit = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask)
        t_check, _ = timed(lambda: _vistrel.qc_fixel_coherence(fit["principal_dir"], fit["fa"], p.mask, p.affine),
                           repeat=3)
        results[name] = (r, t_all, t_one, t_check)

    if not ensure_mrtrix():
        print("MRtrix3 not available: dwigradcheck skipped")
        return
    for name, p in (("acquired", acquired), ("x-flipped", flipped)):
        r, t_all, t_one, t_check = results[name]
        with tempfile.TemporaryDirectory() as tmp:
            t_mr, q = timed(lambda: dwigradcheck(p, pathlib.Path(tmp), threads))
        report(f"table {name}", [(f"vistrel DTI fit + check ({threads} threads)", t_all),
                                 ("vistrel DTI fit + check (1 thread)", t_one),
                                 (f"MRtrix3 dwigradcheck ({threads} threads)", t_mr)])
        print(f"  vistrel qc_fixel_coherence alone: {t_check:.3f} s")
        g = r["gradient_table"]
        agree = same_convention(label_matrix(g["best"]), q)
        print(f"  dwigradcheck / vistrel: {t_mr / t_all:.0f}x ({threads} threads), {t_mr / t_one:.0f}x (1 thread); "
              f"target >= 100x")
        ratio = "n/a" if r["gradient_table_ratio"] is None else f"{r['gradient_table_ratio']:.2f}"
        print(f"  vistrel best {g['best']} (ratio {ratio}); dwigradcheck correction "
              f"{q.astype(int).tolist()}; agree: {agree}")


if __name__ == "__main__":
    main()

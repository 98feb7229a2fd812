"""SS3T-CSD: ss3t_fit on the single-shell phantom against MRtrix3's `dwi2fod msmt_csd` with the same
three tissue responses (written as MRtrix response files), the same mask and equal -nthreads."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import (ensure_mrtrix, masked_copy_bytes, one_voxel, peak_in_fresh_process,  # noqa: E402
                    report_memory, timed, write_mrtrix_inputs)

import _vistrel  # noqa: E402
from vistrel.phantom import CSF, GM, WM_CROSSING, WM_SINGLE, make_phantom  # noqa: E402

SHAPE = (32, 32, 20)
SIGMA = 20.0
SQRT_4PI = np.sqrt(4 * np.pi)


def phantom_responses(p):
    """The phantom's true responses as (coeffs, lmax) pairs; the WM b=0 row is made exactly isotropic
    (the phantom's quadrature leaves ~1e-11 beyond l = 0, which the fit refuses)."""
    wm = p.responses["wm"].copy()
    wm[0, 1:] = 0.0
    return {"wm": (wm, 2 * (wm.shape[1] - 1)), "gm": (p.responses["gm"], 0), "csf": (p.responses["csf"], 0)}


def phantom():
    return make_phantom("single_shell", shape=SHAPE, noise_sigma=SIGMA)


def peak_calls(n_threads):
    """(warm-up, call) for peak_in_fresh_process: a one-voxel fit, then the whole fit."""
    p = phantom()
    resp = phantom_responses(p)

    def fit(mask):
        return lambda: _vistrel.ss3t_fit(p.data, p.bvals, p.bvecs, mask, resp["wm"], resp["gm"], resp["csf"],
                                         n_threads=n_threads)
    return fit(one_voxel(p.mask)), fit(p.mask)


def region_medians(p, wm0, gm, csf):
    out = []
    for name, label in (("CSF", CSF), ("GM", GM), ("WM", WM_SINGLE), ("WMx", WM_CROSSING)):
        sel = p.region == label
        out.append(f"{name} " + "/".join(f"{np.median(m[sel]) * SQRT_4PI:.2f}" for m in (wm0, gm, csf)))
    return "  ".join(out)


def main():
    threads = os.cpu_count() or 1
    p = phantom()
    n_vox = int(p.mask.sum())
    resp = phantom_responses(p)
    print(f"phantom single_shell {SHAPE}: {n_vox} mask voxels, {p.data.shape[3]} volumes, noise sigma {SIGMA}, "
          f"{threads} threads, lmax 8, niter 3")

    t_ours, r = timed(lambda: _vistrel.ss3t_fit(p.data, p.bvals, p.bvecs, p.mask, resp["wm"], resp["gm"], resp["csf"],
                                                n_threads=threads), repeat=2)
    # The smallest accepted round count: two GM + WM solves per voxel instead of three.
    t_two, _ = timed(lambda: _vistrel.ss3t_fit(p.data, p.bvals, p.bvecs, p.mask, resp["wm"], resp["gm"], resp["csf"],
                                               niter=2, n_threads=threads))
    peaks = {n: peak_in_fresh_process(peak_calls, n) for n in sorted({1, threads})}

    def memory():
        floor = masked_copy_bytes(p.mask, p.data.shape[3])
        for n, extra in peaks.items():
            report_memory(f"vistrel, {n} thread{'s' * (n > 1)} (fresh process)", extra, p.data.nbytes, floor)

    if not ensure_mrtrix():
        print(f"  vistrel ss3t_fit: {t_ours:.2f} s, {t_ours / n_vox * 1e6:.0f} us/voxel; MRtrix3 not available")
        memory()
        return
    import nibabel as nib

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        write_mrtrix_inputs(p, tmp)
        nib.save(nib.Nifti1Image(one_voxel(p.mask).astype(np.uint8), p.affine), tmp / "one.nii")
        for k, (coeffs, lmax) in resp.items():
            (tmp / f"{k}.txt").write_text(_vistrel.response_to_text(coeffs, lmax))

        def mrtrix(mask):
            cmd = ["dwi2fod", "msmt_csd", str(tmp / "dwi.nii"), str(tmp / "wm.txt"), str(tmp / "wm_fod.nii"),
                   str(tmp / "gm.txt"), str(tmp / "gm.nii"), str(tmp / "csf.txt"), str(tmp / "csf.nii"),
                   "-mask", str(tmp / mask), "-grad", str(tmp / "grad.b"), "-lmax", "8,0,0",
                   "-nthreads", str(threads), "-force", "-quiet"]
            return lambda: subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)

        t_one, _ = timed(mrtrix("one.nii"), repeat=2)
        t_mr, _ = timed(mrtrix("mask.nii"), repeat=2)
        theirs = [np.asarray(nib.load(tmp / f).dataobj, dtype=np.float64) for f in ("wm_fod.nii", "gm.nii", "csf.nii")]
        theirs = [t[..., 0] if t.ndim == 4 else t for t in theirs]

    print("SS3T-CSD (3 tissues, single shell)")
    print(f"  {'':<44} {'total':>9} {'per voxel':>12}")
    print(f"  {'vistrel ss3t_fit':<44} {t_ours:8.2f}s {t_ours / n_vox * 1e6:9.0f} us")
    print(f"  {'vistrel ss3t_fit niter=2':<44} {t_two:8.2f}s {t_two / n_vox * 1e6:9.0f} us")
    print(f"  {'MRtrix3 dwi2fod msmt_csd':<44} {t_mr:8.2f}s {t_mr / n_vox * 1e6:9.0f} us")
    print(f"  {'  of which start-up and I/O (1-voxel mask)':<44} {t_one:8.2f}s")
    print(f"  per-voxel ratio dwi2fod / vistrel: {t_mr / t_ours:.2f}x "
          f"({(t_mr - t_one) / t_ours:.2f}x without dwi2fod's start-up; {t_mr / t_two:.2f}x with niter=2); "
          "target >= 2x")
    memory()
    print("  median WM/GM/CSF fractions by region:")
    print(f"    vistrel  {region_medians(p, r['wm'][..., 0], r['gm'], r['csf'])}")
    print(f"    MRtrix3  {region_medians(p, *theirs)}")


if __name__ == "__main__":
    main()

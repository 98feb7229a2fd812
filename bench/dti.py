"""RESTORE tensor fit: ours against dipy (RESTORE and WLS) and MRtrix3's dwi2tensor, same data.

The multi-shell phantom (3 x 32 directions + 6 b=0, Rician noise) on a grid with more than 20,000
mask voxels. dipy's RESTORE is given the phantom's known noise sigma. dwi2tensor (two reweighting
iterations by default) runs with -nthreads equal to ours and reads the same data as NIfTI; it is
compared with our fit at max_iter=2.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import (ensure_mrtrix, ensure_pip, masked_copy_bytes, one_voxel, peak_in_fresh_process,  # noqa: E402
                    report, report_memory, timed, write_mrtrix_inputs)

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (44, 44, 28)
SIGMA = 20.0


def phantom():
    return make_phantom("multi_shell", shape=SHAPE, noise_sigma=SIGMA)


def peak_calls(n_threads):
    """(warm-up, call) for peak_in_fresh_process: a one-voxel fit, then the whole fit."""
    p = phantom()
    one = one_voxel(p.mask)
    return (lambda: _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, one, n_threads=n_threads),
            lambda: _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, n_threads=n_threads))


def cpu_time(fn, repeat: int = 3) -> float:
    """Least CPU time (all threads of this process) of `repeat` runs: unlike wall time it does not
    grow when other work shares the cores."""
    best = float("inf")
    for _ in range(repeat):
        t = time.process_time()
        fn()
        best = min(best, time.process_time() - t)
    return best


def main():
    threads = os.cpu_count() or 1
    p = phantom()
    n_vox = int(p.mask.sum())
    print(f"phantom multi_shell {SHAPE}: {n_vox} mask voxels, {p.data.shape[3]} volumes, noise sigma {SIGMA}, "
          f"{threads} threads")
    assert n_vox >= 20000

    def ours(n_threads, max_iter=50):
        return lambda: _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, max_iter=max_iter,
                                                n_threads=n_threads)

    t_ours, r_ours = timed(ours(threads), repeat=3)
    t_ours1, _ = timed(ours(1), repeat=3)
    t_ours2, r_ours2 = timed(ours(threads, 2), repeat=3)
    t_ours2_1, _ = timed(ours(1, 2), repeat=3)

    dipy = ensure_pip("dipy")
    from dipy.core.gradients import gradient_table
    from dipy.reconst.dti import TensorModel

    print(f"dipy {dipy.__version__}")
    gtab = gradient_table(p.bvals, bvecs=p.bvecs, b0_threshold=50)
    restore = TensorModel(gtab, fit_method="RESTORE", sigma=SIGMA)
    wls = TensorModel(gtab, fit_method="WLS")
    c_restore = time.process_time()
    t_restore, f_restore = timed(lambda: restore.fit(p.data, mask=p.mask))
    c_restore = time.process_time() - c_restore
    t_wls, f_wls = timed(lambda: wls.fit(p.data, mask=p.mask), repeat=2)

    rows = [(f"vistrel dti_fit_restore ({threads} threads)", t_ours),
            ("vistrel dti_fit_restore (1 thread)", t_ours1),
            ("dipy TensorModel RESTORE (1 thread)", t_restore),
            ("dipy TensorModel WLS (1 thread)", t_wls)]
    report("RESTORE fit, default max_iter=50", rows)
    print(f"  dipy RESTORE / vistrel: {t_restore / t_ours:.1f}x ({threads} threads), "
          f"{t_restore / t_ours1:.1f}x (1 thread); targets >= 40x on 2 threads, >= 20x per thread")
    floor = masked_copy_bytes(p.mask, p.data.shape[3])
    for n in sorted({1, threads}):
        report_memory(f"vistrel, {n} thread{'s' * (n > 1)} (fresh process)", peak_in_fresh_process(peak_calls, n),
                      p.data.nbytes, floor)
    c1, c2 = cpu_time(ours(1)), cpu_time(ours(threads))
    print(f"  vistrel CPU time: {c1:.3f} s (1 thread), {c2:.3f} s ({threads} threads); "
          f"dipy RESTORE {c_restore:.3f} s; CPU-time ratio dipy RESTORE / vistrel: {c_restore / c1:.1f}x")
    m = p.mask

    # The case RESTORE is for: the same series with three diffusion-weighted volumes dropped to 30 %
    # of their signal (as with bulk motion during the read-out). dipy then reweights most voxels.
    corrupted = p.data.copy()
    for v in np.flatnonzero(p.bvals > 50)[[5, 40, 77]]:
        corrupted[..., v] *= 0.3
    t_c, r_c = timed(lambda: _vistrel.dti_fit_restore(corrupted, p.bvals, p.bvecs, p.mask, n_threads=threads), repeat=3)
    t_c1, _ = timed(lambda: _vistrel.dti_fit_restore(corrupted, p.bvals, p.bvecs, p.mask, n_threads=1), repeat=2)
    t_cd, f_cd = timed(lambda: restore.fit(corrupted, mask=p.mask))
    report("RESTORE fit, 3 volumes with signal dropout", [
        (f"vistrel dti_fit_restore ({threads} threads)", t_c), ("vistrel dti_fit_restore (1 thread)", t_c1),
        ("dipy TensorModel RESTORE (1 thread)", t_cd)])
    print(f"  dipy RESTORE / vistrel: {t_cd / t_c:.1f}x ({threads} threads), {t_cd / t_c1:.1f}x (1 thread)")
    clean_fa = r_ours["fa"][m]
    print(f"  mean |FA - FA(clean data)|: vistrel {np.mean(np.abs(r_c['fa'][m] - clean_fa)):.4f}, "
          f"dipy RESTORE {np.nanmean(np.abs(f_cd.fa[m] - clean_fa)):.4f}")

    print(f"  mean |FA(vistrel) - FA(dipy RESTORE)| = {np.nanmean(np.abs(r_ours['fa'][m] - f_restore.fa[m])):.4f}, "
          f"vs dipy WLS {np.nanmean(np.abs(r_ours['fa'][m] - f_wls.fa[m])):.4f}")

    if not ensure_mrtrix():
        print("MRtrix3 not available: dwi2tensor skipped")
        return
    import nibabel as nib

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        write_mrtrix_inputs(p, tmp)

        def mrtrix(n_threads):
            cmd = ["dwi2tensor", str(tmp / "dwi.nii"), str(tmp / "dt.nii"), "-grad", str(tmp / "grad.b"),
                   "-mask", str(tmp / "mask.nii"), "-nthreads", str(n_threads), "-force", "-quiet"]
            return lambda: subprocess.run(cmd, check=True)

        t_mr, _ = timed(mrtrix(threads), repeat=3)
        t_mr1, _ = timed(mrtrix(1), repeat=3)
        dt = nib.load(tmp / "dt.nii").get_fdata()  # Dxx Dyy Dzz Dxy Dxz Dyz
        ours6 = r_ours2["tensor"][..., [0, 3, 5, 1, 2, 4]]
        diff = np.abs(dt[m] - ours6[m]).mean() / np.abs(dt[m][:, :3]).mean()

    rows = [(f"vistrel max_iter=2 ({threads} threads)", t_ours2), ("vistrel max_iter=2 (1 thread)", t_ours2_1),
            (f"MRtrix3 dwi2tensor ({threads} threads)", t_mr), ("MRtrix3 dwi2tensor (1 thread)", t_mr1)]
    report("two reweighting iterations", rows)
    print(f"  dwi2tensor / vistrel: {t_mr / t_ours2:.1f}x ({threads} threads), {t_mr1 / t_ours2_1:.1f}x (1 thread); "
          f"target >= 1x (dwi2tensor time includes reading and writing NIfTI)")
    print(f"  mean relative |tensor difference| vistrel(max_iter=2) vs dwi2tensor: {diff:.3f}")


if __name__ == "__main__":
    main()

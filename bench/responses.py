"""Response estimation: dti_fit_restore + estimate_responses against MRtrix3's
`dwi2response dhollander` at its default settings and with `-wm_algo fa` (its quicker WM selection) on
the same single-shell phantom (as NIfTI, same mask, equal -nthreads)."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import ensure_mrtrix, peak_beyond, report, timed, write_mrtrix_inputs  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (44, 44, 28)
SIGMA = 20.0


def main():
    threads = os.cpu_count() or 1
    p = make_phantom("single_shell", shape=SHAPE, noise_sigma=SIGMA)
    print(f"phantom single_shell {SHAPE}: {int(p.mask.sum())} mask voxels, {p.data.shape[3]} volumes, "
          f"noise sigma {SIGMA}, {threads} threads")

    def ours(max_iter=50, n_threads=threads):
        def go():
            dti = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, max_iter=max_iter, n_threads=n_threads)
            return _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, n_threads=n_threads)
        return go

    t_ours, r = timed(ours(), repeat=3)
    t_ours1, _ = timed(ours(n_threads=1), repeat=3)
    t_ours2, _ = timed(ours(2), repeat=3)
    dti = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, n_threads=threads)
    t_est, _ = timed(lambda: _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, n_threads=threads),
                     repeat=3)
    _, extra = peak_beyond(ours())
    if not ensure_mrtrix():
        print("MRtrix3 not available: dwi2response skipped")
        return

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        write_mrtrix_inputs(p, tmp)
        cmd = ["dwi2response", "dhollander", str(tmp / "dwi.nii"), str(tmp / "wm.txt"), str(tmp / "gm.txt"),
               str(tmp / "csf.txt"), "-mask", str(tmp / "mask.nii"), "-grad", str(tmp / "grad.b"),
               "-nthreads", str(threads), "-force", "-quiet", "-scratch", str(tmp)]
        env = dict(os.environ, MRTRIX_QUIET="1")
        t_fa, _ = timed(lambda: subprocess.run(cmd + ["-wm_algo", "fa"], check=True, env=env,
                                               stderr=subprocess.DEVNULL), repeat=2)
        t_mr, _ = timed(lambda: subprocess.run(cmd, check=True, env=env, stderr=subprocess.DEVNULL), repeat=2)
        theirs = {k: np.loadtxt(tmp / f"{k}.txt", ndmin=2) for k in ("wm", "gm", "csf")}

    report("Dhollander response estimation", [
        (f"vistrel dti_fit_restore + estimate_responses ({threads} threads)", t_ours),
        ("  the same on 1 thread", t_ours1),
        ("  the same with dti max_iter=2", t_ours2),
        ("  estimate_responses alone", t_est),
        ("MRtrix3 dwi2response dhollander -wm_algo fa", t_fa),
        ("MRtrix3 dwi2response dhollander (defaults)", t_mr)])
    print(f"  dwi2response (defaults) / vistrel: {t_mr / t_ours:.1f}x (RESTORE to convergence; {t_mr / t_ours1:.1f}x "
          f"with vistrel on 1 thread), {t_mr / t_ours2:.1f}x (max_iter=2, the two reweightings dwi2tensor does inside "
          f"dwi2response); target >= 10x; with -wm_algo fa: {t_fa / t_ours:.1f}x")
    print(f"  vistrel peak memory beyond input and output: {extra / 2**20:.1f} MB for a {p.data.nbytes / 2**20:.1f} MB "
          f"input ({extra / p.data.nbytes:.2f}x; target <= 0.5x)")
    for k in ("wm", "gm", "csf"):
        ours_k = r[k][0]
        print(f"  {k}: vistrel {np.array2string(ours_k[1], precision=1)}  MRtrix3 {np.array2string(theirs[k][-1], precision=1)}"
              f"  phantom {np.array2string(p.responses[k][1], precision=1)}")


if __name__ == "__main__":
    main()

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
from common import (ensure_mrtrix, masked_copy_bytes, one_voxel, peak_in_fresh_process, report,  # noqa: E402
                    report_memory, timed, write_mrtrix_inputs)

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (44, 44, 28)
SIGMA = 20.0


# The tensor-fit maps estimate_responses reads at the mask's voxels (s0, fa, md, principal_dir).
READ_MAP_VALUES = 6


def phantom():
    return make_phantom("single_shell", shape=SHAPE, noise_sigma=SIGMA)


def peak_calls(combined, n_threads):
    """(warm-up, call) for peak_in_fresh_process. The call is estimate_responses alone (its inputs, the
    series and the tensor fit, made beforehand) or, when `combined`, dti_fit_restore followed by
    estimate_responses (the tensor fit then counts as memory beyond the input). The warm-up fits one
    voxel (too few for a selection: its refusal is expected)."""
    p = phantom()
    one = one_voxel(p.mask)

    def both(mask):
        dti = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, mask, n_threads=n_threads)
        return _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, mask, dti, n_threads=n_threads)

    def warm_up():
        try:
            both(one)
        except ValueError:
            pass

    if combined:
        return warm_up, lambda: both(p.mask)
    dti = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, n_threads=n_threads)
    return warm_up, lambda: _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, n_threads=n_threads)


def main():
    threads = os.cpu_count() or 1
    p = phantom()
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
    dti_bytes = sum(v.nbytes for v in dti.values())
    alone = {n: peak_in_fresh_process(peak_calls, False, n) for n in sorted({1, threads})}
    combined = {n: peak_in_fresh_process(peak_calls, True, n) for n in sorted({1, threads})}

    def memory():
        dwi_floor = masked_copy_bytes(p.mask, p.data.shape[3])
        print("  peak memory, each call in a fresh process after a one-voxel call:")
        for n, extra in alone.items():
            report_memory(f"estimate_responses alone, {n} thread{'s' * (n > 1)} (input: DWI + tensor-fit maps)", extra,
                          p.data.nbytes + dti_bytes, dwi_floor + masked_copy_bytes(p.mask, READ_MAP_VALUES))
        for n, extra in combined.items():
            report_memory(f"dti_fit_restore + estimate_responses, {n} thread{'s' * (n > 1)} (input: DWI; the "
                          f"{dti_bytes / 2**20:.2f} MB tensor fit counts as extra)", extra, p.data.nbytes, dwi_floor)

    if not ensure_mrtrix():
        print("MRtrix3 not available: dwi2response skipped")
        memory()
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
    memory()
    for k in ("wm", "gm", "csf"):
        ours_k = r[k][0]
        print(f"  {k}: vistrel {np.array2string(ours_k[1], precision=1)}  MRtrix3 {np.array2string(theirs[k][-1], precision=1)}"
              f"  phantom {np.array2string(p.responses[k][1], precision=1)}")


if __name__ == "__main__":
    main()

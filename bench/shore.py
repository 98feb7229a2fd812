"""SHORE fits of the multi-shell phantom: ours (l2, nonneg, the default l1) against dipy's ShoreModel."""

import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ensure_pip, masked_copy_bytes, one_voxel, peak_in_fresh_process, report_memory, timed  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (40, 40, 27)
FITS = [("l2", {"regularization": "l2"}), ("nonneg", {"regularization": "nonneg"}),
        ("l1 (l2-anchored)", {})]


def phantom():
    return make_phantom("multi_shell", shape=SHAPE, noise_sigma=20.0, seed=1)


def peak_calls(kwargs):
    """(warm-up, call) for peak_in_fresh_process: a one-voxel fit, then the whole fit on all cores."""
    p = phantom()
    one = one_voxel(p.mask)
    return (lambda: _vistrel.shore_fit(p.data, p.bvals, p.bvecs, one, **kwargs),
            lambda: _vistrel.shore_fit(p.data, p.bvals, p.bvecs, p.mask, **kwargs))


def main():
    p = phantom()
    n_vox = int(p.mask.sum())
    cores = len(os.sched_getaffinity(0))
    print(f"phantom {SHAPE}, {n_vox} masked voxels, {p.data.shape[-1]} volumes "
          f"(b = {', '.join(str(int(b)) for b in p.shell_bvals)}), Rician noise sigma 20; "
          f"input {p.data.nbytes / 1e6:.1f} MB")

    def fit(kwargs, n_threads, mask=p.mask):
        return _vistrel.shore_fit(p.data, p.bvals, p.bvecs, mask, n_threads=n_threads, **kwargs)

    # The fixed cost: everything but the voxel loop, seen as the time of a one-voxel mask.
    one = one_voxel(p.mask)
    first, _ = timed(lambda: fit({"regularization": "l2"}, cores, one))  # the process's first call
    fixed = statistics.median(timed(lambda: fit({"regularization": "l2"}, cores, one))[0] for _ in range(20))

    fits, times, peaks = {}, {}, {}
    for name, kwargs in FITS:
        for n in (1, cores):
            times[name, n], fits[name, n] = timed(lambda: fit(kwargs, n), repeat=3 if name == "l2" else 1)
        peaks[name] = peak_in_fresh_process(peak_calls, kwargs)
        assert all(np.array_equal(fits[name, 1][k], fits[name, cores][k])
                   for k in ("coefficients", "alpha_distribution"))
    sidecar = fits["l2", cores]["sidecar"]

    dipy_shore = ensure_pip("dipy.reconst.shore", "dipy")
    from dipy.core.gradients import gradient_table

    gtab = gradient_table(p.bvals, bvecs=p.bvecs, big_delta=sidecar["big_delta_seconds"],
                          small_delta=sidecar["small_delta_seconds"], b0_threshold=50)
    model = dipy_shore.ShoreModel(gtab, radial_order=6, zeta=700, lambdaN=1e-8, lambdaL=1e-8)
    t = time.perf_counter()
    dipy_fit = model.fit(p.data, mask=p.mask)
    dipy_secs = time.perf_counter() - t

    print(f"SHORE fit, {n_vox} voxels; peer: dipy ShoreModel (radial_order 6, L2, single-threaded) "
          f"{dipy_secs:.3f} s; ratios are dipy's time / ours")
    print(f"  {'vistrel shore_fit':<24} {'1 thread':>9} {'ratio':>8} {f'{cores} threads':>10} {'ratio':>8}")
    for name, _ in FITS:
        t1, tn = times[name, 1], times[name, cores]
        print(f"  {name:<24} {t1:8.3f}s {dipy_secs / t1:7.1f}x {tn:9.3f}s {dipy_secs / tn:7.1f}x")
    print(f"  peak memory, each fit in a fresh process after a one-voxel call, {cores} threads:")
    floor = masked_copy_bytes(p.mask, p.data.shape[-1])
    for name, _ in FITS:
        report_memory(f"{name:<17}", peaks[name], p.data.nbytes, floor)
    l2 = times["l2", cores]
    print(f"  fixed cost (l2 on a one-voxel mask, {cores} threads): {fixed * 1e3:.1f} ms, the process's first call "
          f"{first * 1e3:.1f} ms (target < 10 ms); "
          f"dipy / vistrel l2 = {dipy_secs / l2:.1f}x (target >= 150x); "
          f"l1 / l2 = {times['l1 (l2-anchored)', cores] / l2:.1f}x (target <= 30x)")

    # Same data, the same kind of fit: compare fitted signals through each package's own design matrix
    # (dipy's SHORE basis keeps fewer terms at the same radial order and fits the signal divided by
    # the mean b=0 signal, so coefficients are not comparable).
    tau = sidecar["tau_seconds"]
    pred = _vistrel.shore_predict(fits["l2", cores]["coefficients"], 6, 700.0, p.bvals, p.bvecs,
                                  big_delta=sidecar["big_delta_seconds"], small_delta=sidecar["small_delta_seconds"])
    m = p.mask
    dipy_m = dipy_shore.shore_matrix(6, 700.0, gtab, tau=tau)
    s0 = p.data[m][:, p.bvals <= 50].mean(axis=1, keepdims=True)
    dipy_pred = (dipy_fit.shore_coeff[m] @ dipy_m.T) * s0
    rel = np.linalg.norm(pred[m] - dipy_pred, axis=-1) / np.linalg.norm(p.data[m], axis=-1)
    fit_err = np.linalg.norm(pred[m] - p.data[m], axis=-1) / np.linalg.norm(p.data[m], axis=-1)
    print(f"  L2 fitted signal, vistrel vs dipy: median relative difference {np.median(rel):.2e} "
          f"(99th percentile {np.percentile(rel, 99):.2e}); vistrel vs data: median {np.median(fit_err):.2e}")

if __name__ == "__main__":
    main()

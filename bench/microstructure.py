"""Propagator scalars of the multi-shell phantom's L2 SHORE fit: ours (all six maps) against dipy's
ShoreFit.rtop_signal(), rtop_pdf() and msd() on the same voxels with the same fit parameters."""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ensure_pip, report, timed  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (40, 40, 27)
ORDER, ZETA, LAMBDA = 6, 700.0, 1e-8


def main():
    p = make_phantom("multi_shell", shape=SHAPE, noise_sigma=20.0, seed=1)
    n_vox = int(p.mask.sum())
    print(f"phantom {SHAPE}, {n_vox} masked voxels, {p.data.shape[-1]} volumes, Rician noise sigma 20")

    fit_secs, fit = timed(lambda: _vistrel.shore_fit(p.data, p.bvals, p.bvecs, p.mask, regularization="l2",
                                                    radial_order=ORDER, zeta=ZETA, lambda_n=LAMBDA,
                                                    lambda_l=LAMBDA))
    coefficients, sidecar = fit["coefficients"], fit["sidecar"]
    # First-peak-like directions: the principal axis of a tensor fit.
    directions = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask)["principal_dir"]

    def ours(n_threads):
        return _vistrel.shore_microstructure(coefficients, ORDER, ZETA, p.mask, directions, units="mm",
                                             n_threads=n_threads)

    one_secs, maps = timed(lambda: ours(1), repeat=3)
    all_secs, maps_all = timed(lambda: ours(None), repeat=3)
    assert all(np.array_equal(maps[k], maps_all[k], equal_nan=True) for k in maps)

    dipy_shore = ensure_pip("dipy.reconst.shore", "dipy")
    from dipy.core.gradients import gradient_table

    gtab = gradient_table(p.bvals, bvecs=p.bvecs, big_delta=sidecar["big_delta_seconds"],
                          small_delta=sidecar["small_delta_seconds"], b0_threshold=50)
    model = dipy_shore.ShoreModel(gtab, radial_order=ORDER, zeta=ZETA, lambdaN=LAMBDA, lambdaL=LAMBDA)
    dipy_fit = model.fit(p.data, mask=p.mask)

    def dipy_scalars():
        return dipy_fit.rtop_signal(), dipy_fit.rtop_pdf(), dipy_fit.msd()

    t = time.perf_counter()
    rtop_signal, rtop_pdf, msd = dipy_scalars()
    dipy_secs = time.perf_counter() - t

    report(f"propagator scalars, {n_vox} voxels (ratios: the row's time / ours on one thread)", [
        ("vistrel shore_microstructure, 1 thread", one_secs),
        ("vistrel shore_microstructure, all cores", all_secs),
        ("dipy rtop_signal + rtop_pdf + msd", dipy_secs),
        ("vistrel shore_fit l2, all cores", fit_secs),
    ])
    print(f"  dipy (3 scalars) / vistrel (6 maps): {dipy_secs / one_secs:.1f}x on one thread, "
          f"{dipy_secs / all_secs:.1f}x on all cores (target >= 50x)")
    print(f"  six maps / L2 fit time: {all_secs / fit_secs:.4f} on all cores (target < 0.1)")

    m = p.mask
    for name, ref in (("rtop (vs rtop_signal)", rtop_signal), ("rtop (vs rtop_pdf)", rtop_pdf), ("msd", msd)):
        key = name.split()[0]
        a, b = maps[key][m].astype(np.float64), np.asarray(ref)[m]
        ok = np.isfinite(a) & np.isfinite(b) & (b != 0)
        rel = np.abs(a[ok] - b[ok]) / np.abs(b[ok])
        print(f"  {name:<22} median relative difference {np.median(rel):.2e} over {ok.sum()} voxels "
              f"(90th percentile {np.percentile(rel, 90):.2e})")
    n_nan = {k: int(np.isnan(maps[k][m]).sum()) for k in maps}
    print(f"  NaN (rejected or undefined) per map: {n_nan}")


if __name__ == "__main__":
    main()

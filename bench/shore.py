"""SHORE fits of the multi-shell phantom: ours (l2, nonneg, the default l1) against dipy's ShoreModel."""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import ensure_pip, report, timed  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (40, 40, 27)


def main():
    p = make_phantom("multi_shell", shape=SHAPE, noise_sigma=20.0, seed=1)
    n_vox = int(p.mask.sum())
    print(f"phantom {SHAPE}, {n_vox} masked voxels, {p.data.shape[-1]} volumes "
          f"(b = {', '.join(str(int(b)) for b in p.shell_bvals)}), Rician noise sigma 20")

    fits = {}
    rows = []
    for name, kwargs in [("vistrel shore_fit l2", {"regularization": "l2"}),
                         ("vistrel shore_fit nonneg", {"regularization": "nonneg"}),
                         ("vistrel shore_fit l1 (l2-anchored)", {})]:
        secs, fits[name] = timed(lambda: _vistrel.shore_fit(p.data, p.bvals, p.bvecs, p.mask, **kwargs), repeat=1)
        rows.append((name, secs))
    sidecar = fits["vistrel shore_fit l2"]["sidecar"]

    dipy_shore = ensure_pip("dipy.reconst.shore", "dipy")
    from dipy.core.gradients import gradient_table

    gtab = gradient_table(p.bvals, bvecs=p.bvecs, big_delta=sidecar["big_delta_seconds"],
                          small_delta=sidecar["small_delta_seconds"], b0_threshold=50)
    model = dipy_shore.ShoreModel(gtab, radial_order=6, zeta=700, lambdaN=1e-8, lambdaL=1e-8)
    t = time.perf_counter()
    dipy_fit = model.fit(p.data, mask=p.mask)
    rows.append(("dipy ShoreModel (radial_order 6, L2)", time.perf_counter() - t))

    ours = {name: secs for name, secs in rows}
    report(f"SHORE fit, {n_vox} voxels (ratios: the row's time / ours l2)", rows)
    l2 = ours["vistrel shore_fit l2"]
    print(f"  dipy / vistrel l2 = {ours['dipy ShoreModel (radial_order 6, L2)'] / l2:.1f}x (target >= 100x); "
          f"vistrel l1 / vistrel l2 = {ours['vistrel shore_fit l1 (l2-anchored)'] / l2:.1f}x (target <= 30x)")

    # Same data, the same kind of fit: compare fitted signals through each package's own design matrix
    # (dipy's SHORE basis keeps fewer terms at the same radial order and fits the signal divided by
    # the mean b=0 signal, so coefficients are not comparable).
    tau = sidecar["tau_seconds"]
    pred = _vistrel.shore_predict(fits["vistrel shore_fit l2"]["coefficients"], 6, 700.0, p.bvals, p.bvecs,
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

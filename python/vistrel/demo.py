"""The demo: build the phantom and run every module function on it, printing what happened."""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

import numpy as np

import _vistrel
from vistrel.phantom import CSF, GM, WM_CROSSING, WM_SINGLE, make_phantom


def _step(title, fn):
    t = time.perf_counter()
    out = fn()
    print(f"  {title:<34} {time.perf_counter() - t:7.3f} s")
    return out


def _mean(a, sel):
    return float(np.mean(a[sel])) if np.any(sel) else float("nan")


def quality_control(ph):
    report = _step("qc_assess", lambda: _vistrel.qc_assess(ph.data, ph.bvals, ph.bvecs, ph.mask))
    print(f"    NDC {report['ndc_masked']:.3f} (masked), DWI contrast ratio {report['dwi_contrast_ratio']:.3f}, "
          f"{len(report['outlier_slices']['flagged'])} slices flagged, {len(report['warnings'])} warnings")
    print(f"    report columns: {len(_vistrel.qc_columns())}; "
          f"neighbour pairs: {len(_vistrel.qc_neighbor_pairs(ph.bvals, ph.bvecs))}")


def tensor(ph):
    dti = _step("dti_fit_restore", lambda: _vistrel.dti_fit_restore(ph.data, ph.bvals, ph.bvecs, ph.mask))
    single = ph.region == WM_SINGLE
    dirs = ph.fibre_dirs[..., 0, :][single]
    cos = np.abs(np.sum(dti["principal_dir"][single] * dirs, axis=1))
    print(f"    FA: single-fibre WM {_mean(dti['fa'], single):.3f}, GM {_mean(dti['fa'], ph.region == GM):.3f}; "
          f"MD in CSF {_mean(dti['md'], ph.region == CSF):.2e} mm^2/s; "
          f"principal direction within 10 deg in {100 * np.mean(cos > np.cos(np.radians(10))):.0f}% of single-fibre voxels")
    return dti


def fixel_coherence(ph, dti):
    # The phantom's fibres run along the grid axes, where every gradient-table convention fits equally
    # well, so only the coherence measures are shown here (vistrel-gradcheck runs the table check).
    rep = _step("qc_fixel_coherence", lambda: _vistrel.qc_fixel_coherence(
        dti["principal_dir"], dti["fa"], ph.mask, ph.affine, check_gradient_table=False))
    print(f"    coherence {rep['coherence']:.3f} over {rep['evaluated_voxels']} voxels; "
          f"mean chain length {rep['chain_length_mm']:.1f} mm")


def responses(ph):
    dti = _vistrel.dti_fit_restore(ph.data, ph.bvals, ph.bvecs, ph.mask)
    out = _step("estimate_responses", lambda: _vistrel.estimate_responses(ph.data, ph.bvals, ph.bvecs, ph.mask, dti))
    wm, lmax = out["wm"]
    truth = ph.responses["wm"][1, :2]
    print(f"    WM response at b=1000: l0 {wm[1, 0]:.1f} (true {truth[0]:.1f}), l2 {wm[1, 1]:.1f} "
          f"(true {truth[1]:.1f}); voxels WM/GM/CSF "
          f"{out['diagnostics']['n_wm_voxels']}/{out['diagnostics']['n_gm_voxels']}/{out['diagnostics']['n_csf_voxels']}")
    text = _vistrel.response_to_text(wm, lmax)
    back, _ = _vistrel.response_from_text(text)
    err = float(np.max(np.abs(back - wm) / np.maximum(np.abs(wm), 1e-300)))
    print(f"    response text: {len(text.splitlines())} lines, read back with relative error {err:.1e}")
    return out


def shore(ph):
    kw = dict(regularization="l2")
    fit = _step("shore_fit (l2)", lambda: _vistrel.shore_fit(ph.data, ph.bvals, ph.bvecs, ph.mask, **kw))
    coef = fit["coefficients"]
    l1 = _step("shore_fit (l1, l2-anchored)", lambda: _vistrel.shore_fit(ph.data, ph.bvals, ph.bvecs, ph.mask))
    nz = np.count_nonzero(l1["coefficients"][ph.mask]) / max(1, ph.mask.sum())
    print(f"    {coef.shape[-1]} coefficients per voxel; l1 keeps {nz:.1f} non-zero on average")
    pred = _step("shore_predict", lambda: _vistrel.shore_predict(coef, 6, 700.0, ph.bvals, ph.bvecs))
    rel = np.linalg.norm(pred[ph.mask] - ph.data[ph.mask]) / np.linalg.norm(ph.data[ph.mask])
    print(f"    predicted signal vs measured: relative error {rel:.3f}")
    sh = _step("shore_odf_sh", lambda: _vistrel.shore_odf_sh(coef, 6, 700.0, 6, ph.mask))
    print(f"    ODF as Tournier SH: {sh.shape[-1]} coefficients (lmax 6)")
    ms = _step("shore_microstructure", lambda: _vistrel.shore_microstructure(coef, 6, 700.0, ph.mask))
    print(f"    maps {', '.join(ms)}; median RTOP in single-fibre WM "
          f"{float(np.nanmedian(ms['rtop'][ph.region == WM_SINGLE])):.3g} um^-3")
    return coef


def export(title, path, fn):
    """Runs an export into `path` and says what it wrote."""
    _step(title, fn)
    size = sum(p.stat().st_size for p in path.rglob("*") if p.is_file()) if path.is_dir() else path.stat().st_size
    print(f"    wrote {path.name} ({size / 1e6:.2f} MB)")


def three_tissue(ph, resp):
    wm, lmax = resp["wm"]
    fit = _step("ss3t_fit", lambda: _vistrel.ss3t_fit(ph.data, ph.bvals, ph.bvecs, ph.mask, (wm, lmax),
                                                      resp["gm"], resp["csf"]))
    scale = np.sqrt(4 * np.pi)  # a pure tissue comes out as 1/sqrt(4 pi)
    fractions = {"WM": fit["wm"][..., 0] * scale, "GM": fit["gm"] * scale, "CSF": fit["csf"] * scale}
    regions = {"WM": ph.region == WM_SINGLE, "GM": ph.region == GM, "CSF": ph.region == CSF}
    print("    mean tissue fractions in pure regions: " +
          ", ".join(f"{t} {_mean(fractions[t], regions[t]):.2f}" for t in fractions) + f" (WM lmax {fit['lmax_wm']})")
    return fit


def normalise(ph, fit):
    # Multiply the tissue maps by a smooth field, then let mtnormalise take it out again.
    ii = np.linspace(-1, 1, ph.mask.shape[0])[:, None, None]
    field = np.exp(0.3 * ii + 0.1 * ii ** 2) * np.ones(ph.mask.shape)
    wm = (fit["wm"] * field[..., None]).astype(np.float32)
    gm = (fit["gm"] * field).astype(np.float32)
    csf = (fit["csf"] * field).astype(np.float32)
    nwm, _, _, d = _step("mtnormalise", lambda: _vistrel.mtnormalise(wm, gm, csf, ph.mask, balanced=True))
    sel = ph.region == WM_SINGLE
    spread = lambda a: float(np.std(a[sel]) / np.mean(a[sel]))  # noqa: E731
    print(f"    {d['n_fit_voxels']} voxels fitted, balance factors "
          f"{', '.join(f'{b:.3f}' for b in d['balance_factors'])}; WM l=0 spread across the field "
          f"{spread(wm[..., 0]):.3f} -> {spread(nwm[..., 0]):.3f}")


def main(argv) -> int:
    if not argv or argv[0] != "demo":
        print("usage: python -m vistrel demo")
        return 2
    print(f"vistrel {_vistrel.version()}")
    ms = make_phantom("multi_shell", shape=(24, 24, 16), noise_sigma=20.0, seed=1)
    ss = make_phantom("single_shell", shape=(24, 24, 16), noise_sigma=20.0, seed=1)
    x, y, z, n = ms.data.shape
    print(f"phantom: {x}x{y}x{z} voxels, {int(ms.mask.sum())} in the brain mask "
          f"({int((ms.region == WM_SINGLE).sum())} single-fibre WM, {int((ms.region == WM_CROSSING).sum())} crossing, "
          f"{int((ms.region == GM).sum())} GM, {int((ms.region == CSF).sum())} CSF); "
          f"multi-shell {n} volumes, single-shell {ss.data.shape[-1]} volumes; Rician noise sigma 20")

    print("multi-shell series:")
    mask = _step("b0_mask", lambda: _vistrel.b0_mask(ms.data, ms.bvals))
    print(f"    {int(mask.sum())} voxels, {100 * float((mask == ms.mask).mean()):.1f}% agree with the phantom's mask")
    rot = _step("affine_rotation", lambda: _vistrel.affine_rotation(ms.affine))
    print(f"    rotation of the affine: {'identity' if np.allclose(rot, np.eye(3)) else rot.tolist()}")

    out = Path(tempfile.mkdtemp(prefix="vistrel-demo-"))
    fixel_coherence(ms, tensor(ms))
    coef = shore(ms)
    export("shore_export (.zvf)", out / "shore.zvf",
           lambda: _vistrel.shore_export(str(out / "shore.zvf"), coef, ms.affine, 6, 700.0, ms.mask))
    print("single-shell series:")
    quality_control(ss)
    resp = responses(ss)
    fit = three_tissue(ss, resp)
    normalise(ss, fit)
    export("ss3t_export (.mif)", out / "wm_fod.mif",
           lambda: _vistrel.ss3t_export(str(out / "wm_fod.mif"), ss.affine, ss.mask, fit["wm"], fit["gm"],
                                        fit["csf"], fit["lmax_wm"], resp["wm"], resp["gm"], resp["csf"]))
    print(f"exports in {out}")
    return 0

"""mtnormalise: checks and messages, the target rule, recovery of a known bias field and tissue
scales, application over the whole grid, argument handling, and agreement with a plain NumPy
re-derivation of the method."""

import shutil
import subprocess

import numpy as np
import pytest

import _vistrel
from conftest import call_error, signature_oracle

DEFAULT_TARGET = 0.28209479177387814
KEYS = ["bias_field", "poly_coefs", "n_fit_voxels", "target_sum", "mean_abs_log_residual",
        "balance_factors", "iterations", "lognorm_scale"]


def maps(shape, k=3, seed=0, wm=1.0, gm=1.0, csf=1.0):
    """Random positive tissue maps (WM with k coefficients) and a full mask."""
    rng = np.random.default_rng(seed)
    w = (rng.uniform(0.5, 1.5, shape + (k,)) * wm).astype(np.float32)
    g = (rng.uniform(0.1, 0.6, shape) * gm).astype(np.float32)
    c = (rng.uniform(0.1, 0.6, shape) * csf).astype(np.float32)
    return w, g, c, np.ones(shape, bool)


def normalised_coords(shape):
    """Voxel coordinates centred on the grid and scaled by max((X+Y+Z)/6, 1), x slowest."""
    s = max(sum(shape) / 6.0, 1.0)
    grids = np.meshgrid(*[np.arange(n, dtype=np.float64) for n in shape], indexing="ij")
    return [(g - (n - 1) / 2.0) / s for g, n in zip(grids, shape)]


# A known smooth log-field of total degree 3 (in plain voxel units, not the system's scaling).
def known_log_field(shape):
    i, j, k = np.meshgrid(*[np.arange(n, dtype=np.float64) / 10.0 for n in shape], indexing="ij")
    return 0.4 * i - 0.3 * j + 0.2 * k + 0.15 * i * j - 0.1 * k * k + 0.05 * i * j * k - 0.04 * i ** 3 + 0.3


def known_problem(shape=(20, 18, 16), scales=(2.0, 0.5, 1.3), seed=1):
    """Tissue amounts (summing to 1 per voxel), a known field and known tissue scales."""
    rng = np.random.default_rng(seed)
    amounts = rng.dirichlet([2.0, 1.5, 1.0], size=shape)  # (X, Y, Z, 3)
    field = np.exp(known_log_field(shape))
    wm = np.empty(shape + (4,), np.float32)
    wm[..., 0] = amounts[..., 0] * field * scales[0]
    wm[..., 1:] = rng.normal(0, 0.1, shape + (3,)) * (amounts[..., 0] * field * scales[0])[..., None]
    gm = (amounts[..., 1] * field * scales[1]).astype(np.float32)
    csf = (amounts[..., 2] * field * scales[2]).astype(np.float32)
    x, y, z = normalised_coords(shape)
    mask = x ** 2 + y ** 2 + z ** 2 <= 1.1
    return wm, gm, csf, mask, amounts, field


# --- a plain NumPy re-derivation of the method, used as an oracle -----------------------------

def _round_half_away(x):
    return int(np.floor(x + 0.5))


def reference(wm, gm, csf, mask, target=DEFAULT_TARGET, order=3, niter=15, bmax=7, balanced=False):
    shape = mask.shape
    t = np.stack([wm[..., 0][mask], gm[mask], csf[mask]], 1).astype(np.float64)
    if target is None:
        s = t.sum(1)
        s = np.sort(s[np.isfinite(s) & (s > 0)])
        target = s[len(s) // 2]
    L = np.log(target)
    coords = normalised_coords(shape)
    exps = [(a, b, c) for a in range(order + 1) for b in range(order + 1 - a) for c in range(order + 1 - a - b)]
    grid_phi = np.stack([coords[0] ** a * coords[1] ** b * coords[2] ** c for a, b, c in exps], -1)
    phi = grid_phi[mask]

    def outliers(F, beta, k):
        with np.errstate(all="ignore"):
            r = np.log((t @ beta) / F)
        srt = np.sort(r)  # NaN last in NumPy: move them to the front
        nn = int(np.isnan(srt).sum())
        srt = np.concatenate([srt[len(srt) - nn:], srt[:len(srt) - nn]])
        n = len(r)
        q1 = srt[min(n - 1, _round_half_away(0.25 * n))]
        q3 = srt[min(n - 1, _round_half_away(0.75 * n))]
        with np.errstate(invalid="ignore"):
            return np.isfinite(r) & (r >= q1 - k * (q3 - q1)) & (r <= q3 + k * (q3 - q1))

    F = np.ones(len(t))
    beta = np.ones(3)
    w = outliers(F, beta, 3.0)
    for _ in range(niter):
        for p in range(1, bmax + 1):
            a = t[w] / F[w, None]
            A = a.T @ a
            eps = max(1.0, max(A[0, 0], 0.0), A[1, 1], A[2, 2]) * 1e-12
            beta = np.linalg.solve(A + eps * np.eye(3), a.sum(0))
            beta = beta / np.exp(np.log(beta).mean())
            new = outliers(F, beta, 1.5)
            changed = int((new != w).sum())
            w = new
            if changed == 0:
                break
        bt = t[w] @ beta
        v = np.where(bt > 0, np.log(np.where(bt > 0, bt, 1.0)) - L, 0.0)
        A = phi[w].T @ phi[w]
        A += max(1.0, A.diagonal().max()) * 1e-12 * np.eye(len(exps))
        coefs = np.linalg.solve(A, phi[w].T @ v)
        F = np.exp(phi @ coefs)
    field = np.exp(grid_phi @ coefs).astype(np.float32)
    factors = beta if balanced else np.ones(3)
    ok = field > 1e-12
    f = np.where(ok, field, np.float32(1))
    out_w = np.where(ok[..., None], wm * (np.float32(factors[0]) / f)[..., None], wm)
    out_g = np.where(ok, gm * (np.float32(factors[1]) / f), gm)
    out_c = np.where(ok, csf * (np.float32(factors[2]) / f), csf)
    bt = t[w] @ beta
    with np.errstate(all="ignore"):
        resid = np.where(bt > 0, np.abs(np.log(bt / F[w]) - L), 0.0)
    return out_w, out_g, out_c, dict(bias_field=field, poly_coefs=coefs, balance_factors=beta,
                                     n_fit_voxels=int(w.sum()), target_sum=target,
                                     mean_abs_log_residual=resid.sum() / w.sum(),
                                     lognorm_scale=np.exp(np.log(F[w]).mean()))


# --- checks and their messages ----------------------------------------------------------------

def test_dimension_message_lists_both_shapes():
    w, g, c, _ = maps((10, 10, 10), k=45)
    mask = np.ones((10, 10, 9), bool)
    with pytest.raises(ValueError) as e:
        _vistrel.mtnormalise(w, g[..., :9], c[..., :9], mask)
    assert str(e.value) == "dimension mismatch: mtnormalise: WM spatial dims [10, 10, 10] \u2260 mask [10, 10, 9]"


@pytest.mark.parametrize("case, kwargs, message", [
    ("gm", {}, "dimension mismatch: mtnormalise: GM / CSF spatial dims must match mask"),
    ("csf", {}, "dimension mismatch: mtnormalise: GM / CSF spatial dims must match mask"),
    ("ok", {"niter": 0}, "mtnormalise: niter and balance_maxiter must be \u2265 1"),
    ("ok", {"balance_maxiter": 0}, "mtnormalise: niter and balance_maxiter must be \u2265 1"),
    ("empty", {}, "mtnormalise: mask contains no voxels"),
    ("ok", {"target_sum": 0.0}, "mtnormalise: target_sum must be positive, got 0"),
    ("ok", {"target_sum": -2.5}, "mtnormalise: target_sum must be positive, got -2.5"),
    ("ok", {"target_sum": float("nan")}, "mtnormalise: target_sum must be positive, got NaN"),
    ("negative", {"target_sum": None}, "mtnormalise: no masked voxels with positive l=0 sum"),
    ("negative", {}, "mtnormalise: non-positive tissue balance factor computed: [0.0, 0.0, 0.0]"),
])
def test_checks_and_messages(case, kwargs, message):
    w, g, c, mask = maps((6, 5, 4))
    if case == "gm":
        g = g[:, :, :3].copy()
    elif case == "csf":
        c = np.ones((6, 5, 5), np.float32)
    elif case == "empty":
        mask[:] = False
    elif case == "negative":
        w, g, c = -w, -g, -c
    with pytest.raises(ValueError) as e:
        _vistrel.mtnormalise(w, g, c, mask, **kwargs)
    assert str(e.value) == message


def test_checks_run_in_order():
    w, g, c, mask = maps((6, 5, 4))
    empty = np.zeros_like(mask)
    bad_mask = np.ones((6, 5, 3), bool)

    def message(*args, **kwargs):
        with pytest.raises(ValueError) as e:
            _vistrel.mtnormalise(*args, **kwargs)
        return str(e.value)

    # WM dims before GM/CSF dims before the counts before the mask before the target.
    assert "WM spatial dims" in message(w, g[..., :2], c, bad_mask, niter=0)
    assert "GM / CSF" in message(w, g[..., :2], c, mask, niter=0)
    assert "niter and balance_maxiter" in message(w, g, c, empty, niter=0, target_sum=-1.0)
    assert "mask contains no voxels" in message(w, g, c, empty, target_sum=-1.0)


def test_poly_order_beyond_the_supported_range_is_refused():
    w, g, c, mask = maps((6, 5, 4))
    with pytest.raises(ValueError, match=r"^mtnormalise: poly_order must be at most 8, got 9$"):
        _vistrel.mtnormalise(w, g, c, mask, poly_order=9)
    with pytest.raises(ValueError, match="poly_order must be at most 8"):
        _vistrel.mtnormalise(w, g, c, mask, poly_order=2 ** 64 - 1)
    # The largest accepted order runs: 165 terms.
    assert len(_vistrel.mtnormalise(w, g, c, mask, poly_order=8, niter=1)[3]["poly_coefs"]) == 165


def test_wm_without_coefficients_is_refused():
    w, g, c, mask = maps((6, 5, 4), k=1)
    with pytest.raises(ValueError, match="^dimension mismatch: mtnormalise: WM map has no coefficients"):
        _vistrel.mtnormalise(w[..., :0], g, c, mask)


# --- the target rule --------------------------------------------------------------------------

def test_target_default_median_and_given():
    w, g, c, mask = maps((8, 7, 6))
    assert _vistrel.mtnormalise(w, g, c, mask)[3]["target_sum"] == DEFAULT_TARGET
    assert _vistrel.mtnormalise(w, g, c, mask, target_sum=2.5)[3]["target_sum"] == 2.5
    assert _vistrel.mtnormalise(w, g, c, mask, target_sum=np.float32(0.5))[3]["target_sum"] == 0.5

    # Four masked voxels with sums 1, 2, 3, 4 (in scrambled order), plus non-positive and
    # unmasked voxels that must not count: the upper median is 3.
    w = np.zeros((3, 3, 2, 2), np.float32)
    g = np.zeros((3, 3, 2), np.float32)
    c = np.zeros((3, 3, 2), np.float32)
    mask = np.zeros((3, 3, 2), bool)
    for (i, j, k), s in zip([(0, 0, 0), (1, 2, 1), (2, 1, 0), (0, 2, 1)], [3.0, 1.0, 4.0, 2.0]):
        w[i, j, k, 0], g[i, j, k], c[i, j, k] = s / 2, s / 4, s / 4
        mask[i, j, k] = True
    mask[1, 1, 1] = True  # sum 0: not positive
    w[2, 2, 1, 0] = 100.0  # outside the mask
    d = _vistrel.mtnormalise(w, g, c, mask, target_sum=None, poly_order=0)[3]
    assert d["target_sum"] == 3.0


# --- recovery of a known field and known tissue scales ----------------------------------------

@pytest.mark.parametrize("order", [3, 2])
def test_recovers_known_field_and_tissue_scales(order):
    scales = np.array([2.0, 0.5, 1.3])
    wm, gm, csf, mask, amounts, field = known_problem(scales=tuple(scales))
    if order == 2:  # drop the cubic terms from the truth
        i, j, k = np.meshgrid(*[np.arange(n) / 10.0 for n in mask.shape], indexing="ij")
        field = np.exp(known_log_field(mask.shape) - 0.05 * i * j * k + 0.04 * i ** 3)
        tissue = amounts * field[..., None] * scales
        wm[..., 0], gm[:], csf[:] = tissue[..., 0], tissue[..., 1], tissue[..., 2]
    ow, og, oc, d = _vistrel.mtnormalise(wm, gm, csf, mask, poly_order=order, balanced=True)

    ratio = d["bias_field"] / field
    assert np.ptp(ratio) / ratio.mean() < 0.01  # one global factor, over the whole grid
    beta = np.array(d["balance_factors"])
    assert np.ptp(beta * scales) / (beta * scales).mean() < 0.01  # factors undo the tissue scales
    assert np.prod(beta) == pytest.approx(1.0, rel=1e-12)  # geometric mean 1

    # Tissue ratios restored: each output is the true amount times one common constant.
    recovered = np.stack([ow[..., 0], og, oc], -1)[mask] / amounts[mask]
    assert np.ptp(recovered) / recovered.mean() < 0.01
    # ... and the balanced sum matches the target.
    sums = (ow[..., 0] + og + oc)[mask]
    np.testing.assert_allclose(sums, DEFAULT_TARGET, rtol=0.01)
    assert d["mean_abs_log_residual"] < 1e-3
    assert 0 < d["n_fit_voxels"] <= mask.sum()
    assert d["iterations"] == 15


def test_unbalanced_divides_by_the_field_only_but_reports_factors():
    scales = (2.0, 0.5, 1.3)
    wm, gm, csf, mask, _, field = known_problem(scales=scales)
    ow, og, oc, d = _vistrel.mtnormalise(wm, gm, csf, mask)
    beta = np.array(d["balance_factors"])
    assert np.ptp(beta * scales) / (beta * scales).mean() < 0.01
    f = d["bias_field"]
    np.testing.assert_allclose(ow, wm / f[..., None], rtol=2e-6)
    np.testing.assert_allclose(og, gm / f, rtol=2e-6)
    np.testing.assert_allclose(oc, csf / f, rtol=2e-6)
    # All four WM coefficients are scaled, and voxels outside the mask too.
    assert not mask.all()
    np.testing.assert_allclose(ow[~mask], (wm / f[..., None])[~mask], rtol=2e-6)


def test_poly_order_zero_gives_a_constant_field():
    wm, gm, csf, mask, _, _ = known_problem()
    d = _vistrel.mtnormalise(wm, gm, csf, mask, poly_order=0)[3]
    assert len(d["poly_coefs"]) == 1
    assert np.all(d["bias_field"] == d["bias_field"].flat[0])
    assert d["bias_field"].flat[0] == np.float32(np.exp(d["poly_coefs"][0]))


@pytest.mark.parametrize("order, terms", [(0, 1), (1, 4), (2, 10), (3, 20)])
def test_term_counts(order, terms):
    w, g, c, mask = maps((6, 5, 4))
    assert len(_vistrel.mtnormalise(w, g, c, mask, poly_order=order, niter=1)[3]["poly_coefs"]) == terms


def test_vanishing_field_leaves_voxels_unchanged():
    # A steep field fitted on a small corner of a long grid: extrapolated to the far end it falls
    # below 1e-12, and those voxels keep their values.
    shape = (200, 2, 2)
    x = normalised_coords(shape)[0]
    rng = np.random.default_rng(3)
    truth = np.exp(-10.0 * (x - x.min()))
    parts = rng.dirichlet([2.0, 1.5, 1.0], size=shape) * truth[..., None]
    w = parts[..., :1].astype(np.float32)
    g = parts[..., 1].astype(np.float32)
    c = parts[..., 2].astype(np.float32)
    mask = np.zeros(shape, bool)
    mask[:12] = True
    w[12:], g[12:], c[12:] = 7.0, 8.0, 9.0
    ow, og, oc, d = _vistrel.mtnormalise(w, g, c, mask, poly_order=1)
    f = d["bias_field"]
    tiny = ~(f > 1e-12)
    assert tiny.any() and (~tiny & ~mask).any()
    assert (f[tiny] > 0).any()  # representable in 32 bits, yet below the threshold
    assert np.all(ow[tiny] == 7.0) and np.all(og[tiny] == 8.0) and np.all(oc[tiny] == 9.0)
    keep = ~tiny
    np.testing.assert_allclose(og[keep], g[keep] / f[keep], rtol=2e-6)


# --- agreement with the NumPy derivation ------------------------------------------------------

@pytest.mark.parametrize("kwargs", [
    dict(),
    dict(target_sum=None, poly_order=2, balanced=True),
    dict(poly_order=1, niter=3, balance_maxiter=1),
    dict(target_sum=1.7, poly_order=3, niter=5, balance_maxiter=2, balanced=True),
])
def test_matches_numpy_derivation(kwargs):
    wm, gm, csf, mask, _, _ = known_problem(shape=(14, 12, 10))
    rng = np.random.default_rng(7)
    # Noise and outliers: spikes, zeros, negative sums and a NaN inside the mask.
    gm = (gm * rng.lognormal(0, 0.05, gm.shape)).astype(np.float32)
    idx = np.argwhere(mask)
    pick = idx[rng.choice(len(idx), 40, replace=False)]
    for n, (i, j, k) in enumerate(pick):
        if n % 4 == 0:
            wm[i, j, k, 0] *= 20
        elif n % 4 == 1:
            wm[i, j, k, 0] = gm[i, j, k] = csf[i, j, k] = 0
        elif n % 4 == 2:
            wm[i, j, k, 0] = -5
        else:
            csf[i, j, k] = np.nan
    ow, og, oc, d = _vistrel.mtnormalise(wm, gm, csf, mask, **kwargs)
    ref_args = dict(target=kwargs.get("target_sum", DEFAULT_TARGET), order=kwargs.get("poly_order", 3),
                    niter=kwargs.get("niter", 15), bmax=kwargs.get("balance_maxiter", 7),
                    balanced=kwargs.get("balanced", False))
    rw, rg, rc, rd = reference(wm, gm, csf, mask, **ref_args)
    assert d["target_sum"] == pytest.approx(rd["target_sum"], rel=1e-15)
    assert d["n_fit_voxels"] == rd["n_fit_voxels"]
    np.testing.assert_allclose(d["balance_factors"], rd["balance_factors"], rtol=1e-9)
    np.testing.assert_allclose(d["poly_coefs"], rd["poly_coefs"], rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(d["bias_field"], rd["bias_field"], rtol=1e-6)
    assert d["mean_abs_log_residual"] == pytest.approx(rd["mean_abs_log_residual"], rel=1e-8)
    assert d["lognorm_scale"] == pytest.approx(rd["lognorm_scale"], rel=1e-8)
    np.testing.assert_allclose(ow, rw, rtol=1e-5)
    np.testing.assert_allclose(og, rg, rtol=1e-5)
    np.testing.assert_allclose(oc, rc, rtol=1e-5, equal_nan=True)


# --- agreement with MRtrix3's mtnormalise (when installed) -------------------------------------

@pytest.mark.skipif(shutil.which("mtnormalise") is None, reason="MRtrix3 not installed")
@pytest.mark.parametrize("order, balanced, target", [(3, True, None), (2, False, 1.5)])
def test_matches_mrtrix3(tmp_path, order, balanced, target):
    nib = pytest.importorskip("nibabel")
    wm, gm, csf, mask, _, _ = known_problem(shape=(20, 18, 16))
    gm = (gm * np.random.default_rng(1).lognormal(0, 0.1, gm.shape)).astype(np.float32)
    files = {}
    for name, arr in [("wm", wm), ("gm", gm), ("csf", csf), ("mask", mask.astype(np.uint8))]:
        files[name] = str(tmp_path / f"{name}.nii")
        nib.save(nib.Nifti1Image(arr, np.eye(4)), files[name])
    out = {name: str(tmp_path / f"{name}_out.nii") for name in ("wm", "gm", "csf", "field", "inliers")}
    cmd = ["mtnormalise", files["wm"], out["wm"], files["gm"], out["gm"], files["csf"], out["csf"],
           "-mask", files["mask"], "-order", str(order), "-check_norm", out["field"], "-check_mask", out["inliers"],
           "-check_factors", str(tmp_path / "factors.txt"), "-quiet"]
    if balanced:
        cmd.append("-balanced")
    if target is not None:
        cmd += ["-reference", str(target)]
    subprocess.run(cmd, check=True)
    load = lambda path: np.asarray(nib.load(path).dataobj)

    kwargs = dict(poly_order=order, balanced=balanced)
    if target is not None:
        kwargs["target_sum"] = target
    ow, og, oc, d = _vistrel.mtnormalise(wm, gm, csf, mask, **kwargs)
    np.testing.assert_allclose(d["bias_field"], load(out["field"]), rtol=1e-5)
    factors = np.loadtxt(tmp_path / "factors.txt")
    np.testing.assert_allclose(d["balance_factors"], factors, rtol=1e-4)
    assert d["n_fit_voxels"] == int(load(out["inliers"]).sum())
    for ours, name in [(ow, "wm"), (og, "gm"), (oc, "csf")]:
        theirs = load(out[name])
        np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6 * np.abs(theirs).max())


# --- the Python function ----------------------------------------------------------------------

def test_returns_new_arrays_and_diagnostics_in_order():
    w, g, c, mask = maps((7, 6, 5))
    out = _vistrel.mtnormalise(w, g, c, mask)
    assert isinstance(out, tuple) and len(out) == 4
    ow, og, oc, d = out
    for o, i in [(ow, w), (og, g), (oc, c)]:
        assert o.dtype == np.float32 and o.shape == i.shape and not np.shares_memory(o, i)
    assert list(d) == KEYS
    assert d["bias_field"].dtype == np.float32 and d["bias_field"].shape == mask.shape
    assert all(type(v) is float for v in d["poly_coefs"]) and len(d["poly_coefs"]) == 20
    assert type(d["n_fit_voxels"]) is int and type(d["iterations"]) is int
    assert len(d["balance_factors"]) == 3
    for key in ["target_sum", "mean_abs_log_residual", "lognorm_scale"]:
        assert type(d[key]) is float


def test_callers_arrays_unchanged_after_success_and_failure():
    wm, gm, csf, mask, _, _ = known_problem(shape=(10, 9, 8))
    before = [a.copy() for a in (wm, gm, csf, mask)]
    _vistrel.mtnormalise(wm, gm, csf, mask, balanced=True)
    for a, b in zip((wm, gm, csf, mask), before):
        assert np.array_equal(a, b)
    # A failure late in the estimation (after the copies are made and the target is set).
    neg = [-wm, -gm, -csf]
    saved = [a.copy() for a in neg]
    with pytest.raises(ValueError, match="non-positive tissue balance factor"):
        _vistrel.mtnormalise(*neg, mask, target_sum=1.0)
    for a, b in zip(neg, saved):
        assert np.array_equal(a, b)


def test_strided_inputs_give_the_same_result():
    wm, gm, csf, mask, _, _ = known_problem(shape=(10, 9, 8))
    ref = _vistrel.mtnormalise(wm, gm, csf, mask)
    # Fortran-ordered and reversed-stride views of the same values.
    wm_f = np.asfortranarray(wm)
    gm_v = np.ascontiguousarray(gm[::-1])[::-1]
    csf_t = np.ascontiguousarray(csf.transpose(2, 1, 0)).transpose(2, 1, 0)
    mask_f = np.asfortranarray(mask)
    got = _vistrel.mtnormalise(wm_f, gm_v, csf_t, mask_f)
    for a, b in zip(got[:3], ref[:3]):
        assert a.tobytes() == b.tobytes()
    assert got[3]["bias_field"].tobytes() == ref[3]["bias_field"].tobytes()
    assert got[3]["poly_coefs"] == ref[3]["poly_coefs"]


def test_repeated_calls_are_identical():
    wm, gm, csf, mask, _, _ = known_problem(shape=(40, 36, 30))  # several reduction chunks
    a = _vistrel.mtnormalise(wm, gm, csf, mask, balanced=True)
    b = _vistrel.mtnormalise(wm, gm, csf, mask, balanced=True)
    for x, y in zip(a[:3], b[:3]):
        assert x.tobytes() == y.tobytes()
    assert a[3]["poly_coefs"] == b[3]["poly_coefs"]
    assert a[3]["balance_factors"] == b[3]["balance_factors"]


def test_signature_and_argument_errors():
    fn = _vistrel.mtnormalise
    oracle = signature_oracle(fn)
    w, g, c, m = maps((4, 4, 4))
    cases = [
        ((), {}),
        ((w,), {}),
        ((w, g, c), {}),
        ((w, g, c, m, 1.0), {}),
        ((w, g, c, m), {"bogus": 1}),
        ((w, g, c, m), {"gm": g}),
        ((w, g, c), {"mask": m, "wm": w}),
    ]
    for args, kwargs in cases:
        expected = call_error(oracle, args, kwargs)
        assert expected is not None
        assert call_error(fn, args, kwargs) == expected


@pytest.mark.parametrize("kwargs, exc, name", [
    ({"wm": "f64"}, TypeError, "wm"),
    ({"wm": "3d"}, TypeError, "wm"),
    ({"gm": "f64"}, TypeError, "gm"),
    ({"csf": "4d"}, TypeError, "csf"),
    ({"mask": "u8"}, TypeError, "mask"),
    ({"target_sum": "abc"}, TypeError, "target_sum"),
    ({"poly_order": 2.0}, TypeError, "poly_order"),
    ({"niter": -1}, OverflowError, None),
    ({"balance_maxiter": "3"}, TypeError, "balance_maxiter"),
    ({"balanced": 1}, TypeError, "balanced"),
])
def test_argument_conversion_errors(kwargs, exc, name):
    w, g, c, m = maps((4, 4, 4))
    args = dict(wm=w, gm=g, csf=c, mask=m)
    opts = {}
    for key, value in kwargs.items():
        if key in args:
            args[key] = {"f64": args[key].astype(np.float64), "3d": args[key][..., 0],
                         "4d": args[key][..., None], "u8": args[key].astype(np.uint8)}[value]
        else:
            opts[key] = value
    with pytest.raises(exc) as e:
        _vistrel.mtnormalise(args["wm"], args["gm"], args["csf"], args["mask"], **opts)
    if name:
        assert str(e.value).startswith(f"argument '{name}': ")
    assert type(e.value) is exc


def test_numpy_scalars_accepted():
    w, g, c, m = maps((5, 4, 4))
    ref = _vistrel.mtnormalise(w, g, c, m, poly_order=2, niter=3, balanced=True)
    got = _vistrel.mtnormalise(w, g, c, m, poly_order=np.uint8(2), niter=np.int64(3), balanced=np.bool_(True))
    assert got[0].tobytes() == ref[0].tobytes()


def test_doc_string_and_registration():
    fn = _vistrel.mtnormalise
    assert fn.__text_signature__ == ("(wm, gm, csf, mask, *, target_sum=..., poly_order=3, niter=15, "
                                     "balance_maxiter=7, balanced=False)")
    assert fn.__doc__ == ("Multi-tissue log-domain intensity normalization (MRtrix3 `mtnormalise`\nport). "
                          "`target_sum=None` uses the median observed sum. Returns new\n"
                          "`(wm, gm, csf, diagnostics)`; inputs are not modified.")
    names = list(vars(_vistrel))
    assert names.index("mtnormalise") > names.index("affine_rotation")

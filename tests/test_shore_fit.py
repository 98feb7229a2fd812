"""SHORE volume fit: shore_fit with the L2, ODF-non-negative and L1 solvers."""

import math

import numpy as np
import pytest

import _vistrel as v
from conftest import call_error, signature_oracle
from test_shore_basis import (BIG_DELTA, SMALL_DELTA, TAU, fibonacci_sphere, multi_shell_table, reference_design,
                              tensor_signal, tournier_matrix)

DOC = (
    "SHORE fit. Returns `coefficients (X,Y,Z,K)`, the sidecar metadata dict\n(`sidecar`), `alpha_distribution` and, "
    "with `diagnostics`, the maps\n`r2, residual_l2, iterations, regularization_kind` (+ `alpha`, `bic`,\n`rss_l2` "
    "where the solver has them).")
SIGNATURE = (
    '(data, bvals, bvecs, mask, *, big_delta=None, small_delta=None, b0_threshold=50.0, bvec_frame="image-axis", '
    'radial_order=6, zeta=700.0, regularization="l1", alpha_mode="l2-anchored", alpha=1.0, alpha_ratio=1e-3, '
    "path_n_alphas=20, path_eps=None, slack=0.05, max_iter=1000, tol=1e-6, non_negative=False, lambda_n=1e-8, "
    "lambda_l=1e-8, nonneg_max_iter=200, nonneg_tol=1e-9, nonneg_epsilon=1e-10, diagnostics=False, "
    "allow_single_shell=False, n_threads=None)")


def volume_axes(shape, seed):
    return np.random.default_rng(seed).normal(size=tuple(shape) + (3,))


def volume(shells=(1000.0, 2000.0, 3000.0), n_dirs=20, shape=(3, 2, 2), noise=0.0, seed=0,
           evals=(1.7e-3, 0.2e-3, 0.2e-3)):
    """Single-tensor voxels with random axes (volume_axes) and optional Gaussian noise on a multi-shell table."""
    bvals, bvecs = multi_shell_table(list(shells), n_dirs)
    axes = volume_axes(shape, seed)
    data = np.zeros(tuple(shape) + (len(bvals),), np.float32)
    for idx in np.ndindex(*shape):
        data[idx] = 1000.0 * tensor_signal(bvals, bvecs, axes[idx], evals)
    data += noise * np.random.default_rng(seed + 1000).normal(size=data.shape)
    return data, bvals, bvecs, np.ones(shape, bool)


@pytest.fixture(scope="module")
def small():
    return volume(noise=15.0)


def test_doc_and_signature():
    assert v.shore_fit.__text_signature__ == SIGNATURE
    assert v.shore_fit.__doc__ == DOC
    names = list(v.__dict__)
    assert names.index("affine_rotation") < names.index("shore_fit") < names.index("shore_odf_sh")


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}), ((1, 2, 3, 4), {"zeta2": 1}),
    ((1, 2, 3), {"data": 1}), ((1, 2, 3, 4), {"mask": 1}),
])
def test_argument_errors_match_python(args, kwargs):
    expected = call_error(signature_oracle(v.shore_fit), args, kwargs)
    assert expected is not None
    assert call_error(v.shore_fit, args, kwargs) == expected


def test_conversion_errors(small):
    data, bvals, bvecs, mask = small
    with pytest.raises(TypeError, match="argument 'data'"):
        v.shore_fit(data.astype(np.float64), bvals, bvecs, mask)
    with pytest.raises(TypeError, match="argument 'mask'"):
        v.shore_fit(data, bvals, bvecs, mask.astype(np.uint8))
    with pytest.raises(TypeError, match="argument 'radial_order'"):
        v.shore_fit(data, bvals, bvecs, mask, radial_order=6.0)
    with pytest.raises(OverflowError):
        v.shore_fit(data, bvals, bvecs, mask, max_iter=2**32)
    with pytest.raises(TypeError, match="argument 'diagnostics'"):
        v.shore_fit(data, bvals, bvecs, mask, diagnostics=1)
    with pytest.raises(TypeError, match="argument 'alpha_mode'"):
        v.shore_fit(data, bvals, bvecs, mask, alpha_mode=3)
    with pytest.raises(ValueError, match=r"^data has 62 volumes but the gradient table has 61$"):
        v.shore_fit(data, bvals[:-1], bvecs[:-1], mask)
    with pytest.raises(ValueError, match=r"^mask shape \[3, 2, 3\] does not match data spatial shape \[3, 2, 2\]$"):
        v.shore_fit(data, bvals, bvecs, np.ones((3, 2, 3), bool))


@pytest.mark.parametrize("kwargs,message", [
    ({"bvec_frame": 'a"b\\'}, "bvec_frame must be 'image-axis' or 'world-ras', got \"a\\\"b\\\\\""),
    ({"bvec_frame": "ras", "regularization": "l3"}, "bvec_frame must be 'image-axis' or 'world-ras', got \"ras\""),
    ({"regularization": "L1", "radial_order": 5}, 'regularization must be l1, l2 or nonneg, got "L1"'),
    ({"alpha_mode": "bic", "radial_order": 5},
     'alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got "bic"'),
    ({"alpha_mode": "alpha-ratio", "alpha_ratio": 1.0, "radial_order": 5}, "--alpha-ratio must lie in (0, 1), got 1"),
    ({"alpha_mode": "path-bic", "path_n_alphas": 1}, "--path-n-alphas must be \u2265 2, got 1"),
    ({"alpha_mode": "path-bic", "path_eps": 1e-30 * 0}, "--path-eps must lie in (0, 1), got 0"),
    ({"path_eps": 1.5}, "--path-eps must lie in (0, 1), got 1.5"),
    ({"slack": -0.25}, "--slack must be \u2265 0, got -0.25"),
    ({"radial_order": 0}, "radial_order must be a positive even number, got 0"),
    ({"radial_order": 5, "regularization": "l2", "alpha_mode": "nonsense"},
     "radial_order must be a positive even number, got 5"),
])
def test_option_checks_in_order(small, kwargs, message):
    data, bvals, bvecs, mask = small
    with pytest.raises(ValueError) as e:
        v.shore_fit(data, bvals, bvecs, mask, **kwargs)
    assert str(e.value) == message


def test_shell_errors_and_warnings():
    data, bvals, bvecs, mask = volume(shells=(1000.0,), n_dirs=30)
    with pytest.raises(ValueError) as e:
        v.shore_fit(data, bvals, bvecs, mask)
    msg = str(e.value)
    assert msg.startswith("fit error: 3D-SHORE needs diffusion-weighted data on at least 2 b-value shells; this series "
                          "has a single shell (b = 1000 s/mm\u00b2). With a single shell the radial decay")
    assert msg.endswith("allow single-shell data (--allow-single-shell, or allow_single_shell=True in Python).")
    r = v.shore_fit(data, bvals, bvecs, mask, regularization="l2", radial_order=4, allow_single_shell=True)
    assert r["warnings"] == ["the data have a single shell (b = 1000 s/mm\u00b2): only the orientation information of "
                             "this fit is meaningful, and propagator-derived scalars are not computed"]
    # Every volume at or below the threshold.
    with pytest.raises(ValueError) as e:
        v.shore_fit(data[..., :2], bvals[:2], bvecs[:2], mask)
    assert str(e.value) == ("fit error: 3D-SHORE needs diffusion-weighted data; every volume is at or below the b=0 "
                            "threshold")
    with pytest.raises(ValueError, match="every volume is at or below"):
        v.shore_fit(data, bvals, bvecs, mask, b0_threshold=1000.0)


def test_underdetermined_warning():
    data, bvals, bvecs, mask = volume(shells=(1000.0, 2500.0), n_dirs=14)  # 2 + 28 = 30 volumes
    expected = ("30 measurements for 72 coefficients (radial order 6): without L1 regularization the fit is "
                "underdetermined and its fit statistics are not meaningful; use a lower radial order or L1")
    assert v.shore_fit(data, bvals, bvecs, mask, regularization="l2")["warnings"] == [expected]
    assert v.shore_fit(data, bvals, bvecs, mask, regularization="nonneg")["warnings"] == [expected]
    assert v.shore_fit(data, bvals, bvecs, mask, alpha_mode="fixed", alpha=0.01)["warnings"] == []


KEYS = ["coefficients", "warnings", "sidecar", "alpha_distribution"]
DIAG = ["rmse", "r2", "residual_l2", "iterations", "regularization_kind"]


@pytest.mark.parametrize("kwargs,extra,kind", [
    ({"regularization": "l2"}, [], 2),
    ({"regularization": "nonneg"}, [], 3),
    ({"alpha_mode": "fixed", "alpha": 0.05}, ["alpha", "bic"], 1),
    ({"alpha_mode": "alpha-ratio"}, ["alpha", "bic"], 1),
    ({"alpha_mode": "path-bic", "path_n_alphas": 5}, ["alpha", "bic"], 1),
    ({"path_n_alphas": 5}, ["alpha", "bic", "rss_l2"], 1),
])
def test_key_sets_and_maps(small, kwargs, extra, kind):
    data, bvals, bvecs, mask = small
    mask = mask.copy()
    mask[0, 0, 0] = False
    r = v.shore_fit(data, bvals, bvecs, mask, **kwargs)
    assert list(r) == KEYS
    rd = v.shore_fit(data, bvals, bvecs, mask, diagnostics=True, **kwargs)
    assert list(rd) == KEYS + DIAG + extra
    np.testing.assert_array_equal(rd["coefficients"], r["coefficients"])
    c = rd["coefficients"]
    assert c.dtype == np.float32 and c.shape == (3, 2, 2, 72)
    assert not c[0, 0, 0].any() and np.abs(c[mask]).max() > 0
    for key, dtype in [("r2", np.float32), ("residual_l2", np.float32), ("rmse", np.float32),
                       ("iterations", np.uint32), ("regularization_kind", np.uint8)] + [(k, np.float32) for k in extra]:
        assert rd[key].dtype == dtype and rd[key].shape == (3, 2, 2), key
        assert rd[key][0, 0, 0] == 0, key
    assert (rd["regularization_kind"][mask] == kind).all()
    np.testing.assert_array_equal(rd["rmse"], rd["residual_l2"] / np.sqrt(np.float32(len(bvals))))
    # The residual map is the norm of the prediction error of the stored coefficients.
    pred = v.shore_predict(c, 6, 700.0, bvals, bvecs)
    err = np.linalg.norm(pred.astype(np.float64) - data, axis=-1)
    np.testing.assert_allclose(rd["residual_l2"][mask], err[mask], rtol=2e-3, atol=1e-3)
    y = data.astype(np.float64)
    ss = ((y - y.mean(axis=-1, keepdims=True)) ** 2).sum(axis=-1)
    np.testing.assert_allclose(rd["r2"][mask], 1 - rd["residual_l2"][mask].astype(np.float64) ** 2 / ss[mask],
                               rtol=1e-5, atol=1e-6)
    if "rss_l2" in extra:
        l2 = v.shore_fit(data, bvals, bvecs, mask, regularization="l2", diagnostics=True)
        np.testing.assert_allclose(rd["rss_l2"], l2["residual_l2"].astype(np.float64) ** 2, rtol=1e-5)
        assert (rd["residual_l2"][mask] ** 2 <= 1.05 * rd["rss_l2"][mask] * (1 + 1e-5)).all()


def test_sidecar(small):
    data, bvals, bvecs, mask = small
    base = {"basis": {"name": "shore", "radial_order": 6, "zeta": 700.0}, "big_delta_seconds": BIG_DELTA,
            "small_delta_seconds": SMALL_DELTA, "tau_seconds": BIG_DELTA + SMALL_DELTA / -3.0,
            "delta_source": "user_supplied", "gmax_tesla_per_meter": 0.08, "n_coefficients": 72,
            "bvec_frame": "world-ras", "dwi_shells": [1000.0, 2000.0, 3000.0]}
    kw = dict(big_delta=BIG_DELTA, small_delta=SMALL_DELTA, bvec_frame="world-ras")
    s = v.shore_fit(data, bvals, bvecs, mask, regularization="l2", lambda_n=2e-8, **kw)["sidecar"]
    assert s == dict(base, solver={"kind": "tikhonov", "lambda_n": 2e-8, "lambda_l": 1e-8})
    assert list(s) == sorted(s)
    s = v.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", nonneg_max_iter=50, **kw)["sidecar"]
    assert s["solver"] == {"kind": "shore_icls", "lmax": 6, "n_constraint_dirs": 321, "max_iter": 50, "tol": 1e-9,
                           "epsilon": 1e-10}
    r = v.shore_fit(data, bvals, bvecs, mask, alpha_mode="fixed", alpha=0.05, **kw)
    assert r["alpha_distribution"] is None
    assert r["sidecar"]["solver"] == {"kind": "fista", "alpha_strategy": {"kind": "fixed", "alpha": 0.05},
                                      "chosen_alpha": {"scope": "global", "alpha": 0.05}, "non_negative": False,
                                      "max_iter": 1000, "tol": 1e-6}
    r = v.shore_fit(data, bvals, bvecs, mask, path_n_alphas=6, slack=0.1, non_negative=True, diagnostics=True)
    solver = r["sidecar"]["solver"]
    assert list(solver) == ["alpha_strategy", "chosen_alpha", "kind", "max_iter", "non_negative", "tol"]
    assert solver["alpha_strategy"] == {"kind": "path-l2-anchored", "path": {"n": 6, "eps": 1e-4}, "slack": 0.1}
    alphas = np.sort(r["alpha"][mask].astype(np.float64))
    med, p10, p90 = r["alpha_distribution"]
    n = len(alphas)
    for q, got in [(0.5, med), (0.1, p10), (0.9, p90)]:
        assert np.float32(got) == alphas[min(int(math.floor(q * (n - 1) + 0.5)), n - 1)]
    assert solver["chosen_alpha"] == {"scope": "per-voxel", "median": med, "p10": p10, "p90": p90}
    assert r["sidecar"]["delta_source"] == "estimated_tortoise"
    s = v.shore_fit(data, bvals, bvecs, mask, alpha_mode="alpha-ratio", alpha_ratio=0.01)["sidecar"]["solver"]
    assert s["alpha_strategy"] == {"kind": "alpha-max-ratio", "ratio": 0.01}
    s = v.shore_fit(data, bvals, bvecs, mask, alpha_mode="path-bic", path_n_alphas=4)["sidecar"]["solver"]
    assert s["alpha_strategy"] == {"kind": "path-bic", "path": {"n": 4, "eps": 0.001}}


def test_empty_mask_flat_voxels_and_frames(small):
    data, bvals, bvecs, mask = small
    empty = np.zeros_like(mask)
    r = v.shore_fit(data, bvals, bvecs, empty, diagnostics=True)
    assert r["alpha_distribution"] == (0.0, 0.0, 0.0)
    assert not r["coefficients"].any() and not r["r2"].any()
    assert v.shore_fit(data, bvals, bvecs, empty, regularization="l2")["alpha_distribution"] is None
    # A voxel with every sample equal: SS_tot = 0 and r2 = 0; an all-zero voxel gives zeros everywhere.
    flat = data.copy()
    flat[1, 1, 1] = 500.0
    flat[2, 1, 1] = 0.0
    for kwargs in ({"regularization": "l2"}, {"alpha_mode": "alpha-ratio"}, {}):
        r = v.shore_fit(flat, bvals, bvecs, mask, diagnostics=True, **kwargs)
        assert r["r2"][1, 1, 1] == 0.0 and r["r2"][2, 1, 1] == 0.0
        assert not r["coefficients"][2, 1, 1].any()
    # world-ras changes the sidecar only.
    a = v.shore_fit(data, bvals, bvecs, mask, path_n_alphas=4)
    b = v.shore_fit(data, bvals, bvecs, mask, path_n_alphas=4, bvec_frame="world-ras")
    np.testing.assert_array_equal(a["coefficients"], b["coefficients"])
    assert a["sidecar"]["bvec_frame"] == "image-axis" and b["sidecar"]["bvec_frame"] == "world-ras"


def test_l2_fit_reproduces_and_predicts_a_tensor():
    wm = (1.7e-3, 0.3e-3, 0.3e-3)
    data, bvals, bvecs, mask = volume(noise=0.0, shape=(2, 2, 1), n_dirs=60, evals=wm)
    r = v.shore_fit(data, bvals, bvecs, mask, regularization="l2", diagnostics=True, big_delta=BIG_DELTA,
                    small_delta=SMALL_DELTA)
    assert (r["r2"] > 0.995).all()
    # Unseen directions on the measured shells and on one between them.
    new_b = np.repeat([1000.0, 1500.0, 2000.0, 3000.0], 50)
    new_g = np.random.default_rng(1).normal(size=(200, 3))
    new_g /= np.linalg.norm(new_g, axis=1, keepdims=True)
    pred = v.shore_predict(r["coefficients"], 6, 700.0, new_b, new_g, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    axes = volume_axes((2, 2, 1), 0)
    for idx in np.ndindex(2, 2, 1):
        truth = 1000.0 * tensor_signal(new_b, new_g, axes[idx], wm)
        assert np.sqrt(np.mean((pred[idx] - truth) ** 2)) < 0.01 * 1000.0
        assert np.abs(pred[idx] - truth).max() < 0.04 * 1000.0


def test_nonneg_odf_is_nearly_non_negative():
    data, bvals, bvecs, mask = volume(noise=40.0, shape=(4, 2, 1), seed=3)
    r = v.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", diagnostics=True)
    free = v.shore_fit(data, bvals, bvecs, mask, regularization="l2")
    dirs = fibonacci_sphere(4000)
    b = tournier_matrix(6, dirs)
    odf = v.shore_odf_sh(r["coefficients"], 6, 700.0, 6)[..., :].reshape(-1, 28) @ b.T
    odf_free = v.shore_odf_sh(free["coefficients"], 6, 700.0, 6).reshape(-1, 28) @ b.T
    # The constraint holds on the 321 odf8 directions; between them the ODF dips only slightly.
    assert odf_free.min() < -0.05 * np.abs(odf_free).max()
    assert odf.min() > -0.02 * np.abs(odf).max()
    assert (r["iterations"] > 0).any()


def test_l1_fixed_alpha_is_the_lasso_minimiser():
    data, bvals, bvecs, mask = volume(noise=10.0, shape=(2, 1, 1), seed=5)
    big = data.copy()
    alpha = 0.5
    r = v.shore_fit(big, bvals, bvecs, mask, radial_order=4, alpha_mode="fixed", alpha=alpha, tol=1e-12,
                    max_iter=200000, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, diagnostics=True)
    a = reference_design(4, 700.0, bvals, bvecs, tau=TAU)
    n = len(bvals)
    lc = np.linalg.svd(a, compute_uv=False).max() ** 2 / n
    for idx in np.ndindex(2, 1, 1):
        y = big[idx].astype(np.float64)
        # Independent proximal-gradient (ISTA) iterations to a tight fixed point.
        x = np.zeros(a.shape[1])
        for _ in range(200000):
            z = x - a.T @ (a @ x - y) / n / lc
            x_new = np.sign(z) * np.maximum(np.abs(z) - alpha / lc, 0.0)
            if np.linalg.norm(x_new - x) <= 1e-13 * max(np.linalg.norm(x_new), 1e-12):
                x = x_new
                break
            x = x_new
        ours = r["coefficients"][idx].astype(np.float64)
        f = lambda c: np.sum((a @ c - y) ** 2) / (2 * n) + alpha * np.abs(c).sum()
        assert abs(f(ours) - f(x)) <= 1e-6 * f(x)
        np.testing.assert_allclose(ours, x, atol=2e-4 * np.abs(x).max())
        assert np.count_nonzero(ours) < len(ours)  # the L1 term actually selects


def test_same_bytes_for_any_thread_count():
    data, bvals, bvecs, mask = volume(noise=20.0, shape=(9, 4, 4), n_dirs=12, seed=11)
    mask[0, 0, :2] = False
    for kwargs in ({"regularization": "l2"}, {"regularization": "nonneg"}, {"path_n_alphas": 6},
                   {"alpha_mode": "path-bic", "path_n_alphas": 4, "max_iter": 200}):
        runs = []
        for n in (1, 2, None):
            r = v.shore_fit(data, bvals, bvecs, mask, diagnostics=True, n_threads=n, **kwargs)
            runs.append(b"".join(r[k].tobytes() for k in r if isinstance(r[k], np.ndarray)) + repr(r["sidecar"]).encode())
        assert runs[0] == runs[1] == runs[2], kwargs


def test_strided_inputs_and_the_maps_without_diagnostics():
    data, bvals, bvecs, mask = volume(noise=20.0, shape=(5, 4, 3), n_dirs=12, seed=3)
    mask[1:3, :, 1] = False
    for kwargs in ({"regularization": "l2"}, {"regularization": "nonneg"}, {"path_n_alphas": 4}):
        ref = v.shore_fit(data, bvals, bvecs, mask, diagnostics=True, **kwargs)
        # Fortran order, and the first axis reversed twice (negative strides): the same voxels.
        for d, m in ((np.asfortranarray(data), np.asfortranarray(mask)), (data[::-1][::-1], mask[::-1][::-1]),
                     (data[::-1].copy()[::-1], mask)):
            np.testing.assert_array_equal(v.shore_fit(d, bvals, bvecs, m, diagnostics=True, **kwargs)["coefficients"],
                                          ref["coefficients"])
        flipped = v.shore_fit(data[::-1], bvals, bvecs, mask[::-1], **kwargs)
        np.testing.assert_array_equal(flipped["coefficients"][::-1], ref["coefficients"])
        assert not np.any(ref["coefficients"][~mask])
        assert np.all(ref["r2"][mask] > 0.5) and not np.any(ref["r2"][~mask])
        assert flipped["sidecar"]["solver"] == ref["sidecar"]["solver"]


def test_alpha_distribution_takes_the_finite_alphas_only(small):
    data, bvals, bvecs, mask = small
    bad = data.copy()
    bad[0, 0, 0, 5] = np.inf  # this voxel's alpha is not a number
    r = v.shore_fit(bad, bvals, bvecs, mask, alpha_mode="path-bic", path_n_alphas=4, diagnostics=True)
    alphas = r["alpha"][mask].astype(np.float64)
    assert not np.isfinite(alphas).all()
    finite = np.sort(alphas[np.isfinite(alphas)])
    n = len(finite)
    dist = r["alpha_distribution"]
    assert None not in dist
    for q, got in zip((0.5, 0.1, 0.9), dist):
        assert np.float32(got) == finite[min(int(math.floor(q * (n - 1) + 0.5)), n - 1)]
    chosen = r["sidecar"]["solver"]["chosen_alpha"]
    assert (chosen["median"], chosen["p10"], chosen["p90"]) == dist


def test_strong_l2_regularisation_is_accepted(small):
    data, bvals, bvecs, mask = small
    weak = v.shore_fit(data, bvals, bvecs, mask, regularization="l2")["coefficients"]
    for lam in (1e4, 1e6, 1e9):
        c = v.shore_fit(data, bvals, bvecs, mask, regularization="l2", lambda_l=lam)["coefficients"]
        assert np.isfinite(c).all()
        # More Laplacian penalty shrinks the fit towards its smoothest terms.
        assert np.abs(c[..., 1:]).sum() < np.abs(weak[..., 1:]).sum()
    # Without any penalty an underdetermined system still fails.
    few = volume(shells=(1000.0, 2500.0), n_dirs=14)
    with pytest.raises(ValueError) as e:
        v.shore_fit(*few, regularization="l2", lambda_n=0.0, lambda_l=0.0)
    assert str(e.value) == "fit error: normal-equations matrix should be PD"


@pytest.mark.parametrize("zeta,shown", [(0.0, "0"), (-700.0, "-700"), (float("nan"), "NaN"), (float("inf"), "inf")])
def test_unusable_zeta_is_refused(small, zeta, shown):
    data, bvals, bvecs, mask = small
    message = f"zeta must be a positive number, got {shown}"
    coefficients = np.zeros((2, 2, 1, 72), np.float32)
    calls = [lambda: v.shore_fit(data, bvals, bvecs, mask, zeta=zeta),
             lambda: v.shore_fit(data, bvals, bvecs, mask, zeta=zeta, regularization="l2", n_threads=2),
             lambda: v.shore_predict(coefficients, 6, zeta, bvals, bvecs),
             lambda: v.shore_odf_sh(coefficients, 6, zeta, 4)]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message

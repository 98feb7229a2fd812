import numpy as np
import pytest
from scipy.special import sph_harm_y

import _vistrel
from conftest import call_error, signature_oracle
from vistrel.phantom import CSF, GM, WM_CROSSING, WM_SINGLE, make_phantom

SQRT_4PI = np.sqrt(4 * np.pi)
DOC = ("ss3t_fit(data, bvals, bvecs, mask, wm, gm, csf, *, b0_threshold=50.0, niter=3, bzero_pct=10.0, lmax_wm=8, "
       "lmax_candidates=None, icls_max_iter=200, icls_tol=1e-10, icls_epsilon=1e-10, diagnostics=False, "
       "n_threads=None)\n--\n\nSS3T-CSD. Responses are `(coeffs, lmax)` pairs. `lmax_candidates` selects\n"
       "path-BIC WM lmax per voxel instead of the fixed `lmax_wm`.")
BASE_KEYS = ["warnings", "lmax_wm", "wm", "gm", "csf"]
DIAG_KEYS = BASE_KEYS + ["iterations", "residual_l2", "converged"]


def responses(p, wm_cols=5):
    """The phantom's true responses as (coeffs, lmax) pairs. Its WM b=0 row comes from quadrature and
    carries ~1e-11 residue beyond l = 0, which the fit refuses; the row is made exactly isotropic."""
    wm = p.responses["wm"][:, :wm_cols].copy()
    wm[0, 1:] = 0.0
    return (wm, 2 * (wm_cols - 1)), (p.responses["gm"], 0), (p.responses["csf"], 0)


@pytest.fixture(scope="module")
def phantom():
    return make_phantom("single_shell", shape=(12, 12, 8))


@pytest.fixture(scope="module")
def fitted(phantom):
    wm, gm, csf = responses(phantom)
    return _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf, diagnostics=True)


def tournier_basis(dirs, lmax):
    """The tournier07 real SH basis (MRtrix3 convention) from scipy's complex harmonics."""
    theta = np.arccos(np.clip(dirs[:, 2], -1, 1))
    phi = np.arctan2(dirs[:, 1], dirs[:, 0])
    cols = []
    for l in range(0, lmax + 1, 2):
        for m in range(-l, l + 1):
            y = sph_harm_y(l, abs(m), theta, phi)
            cols.append(y.real if m == 0 else np.sqrt(2) * (y.real if m > 0 else y.imag))
    return np.stack(cols, axis=1)


def fine_sphere(n=6000):
    i = np.arange(n) + 0.5
    z = 1 - 2 * i / n
    r = np.sqrt(1 - z * z)
    phi = i * np.pi * (3 - np.sqrt(5))
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)


def angle_deg(a, b):
    return np.degrees(np.arccos(min(1.0, abs(float(np.dot(a, b))) / np.linalg.norm(a) / np.linalg.norm(b))))


# --- the signature and the result ------------------------------------------------------------------

def test_doc_string_and_registration_row():
    assert _vistrel.ss3t_fit.__doc__ == DOC.split("--\n\n", 1)[1]
    assert _vistrel.ss3t_fit.__text_signature__.startswith("(data, bvals, bvecs, mask, wm, gm, csf, *,")
    # Registration order: row 21, right after estimate_responses (row 20).
    names = [n for n in vars(_vistrel) if not n.startswith("__")]
    assert names[names.index("estimate_responses") + 1] == "ss3t_fit"


def test_argument_errors_match_the_interpreter(phantom):
    oracle = signature_oracle(_vistrel.ss3t_fit)
    wm, gm, csf = responses(phantom)
    a = (phantom.data, phantom.bvals, phantom.bvecs, phantom.mask)
    cases = [
        ((), {}),
        (a, {}),
        (a + (wm, gm), {}),
        (a + (wm, gm, csf, 50.0), {}),
        (a + (wm, gm, csf), {"lmax": 8}),
        (a + (wm, gm), {"gm": gm, "csf": csf}),
        (a[:3], {"mask": phantom.mask, "data": phantom.data, "wm": wm, "gm": gm, "csf": csf}),
    ]
    for args, kwargs in cases:
        expected = call_error(oracle, args, kwargs)
        assert expected is not None
        assert call_error(_vistrel.ss3t_fit, args, kwargs) == expected, (args, kwargs)


@pytest.mark.parametrize("change,exc,message", [
    ({"data": np.zeros((2, 2, 2, 66))}, TypeError, "argument 'data': "),
    ({"wm": [np.zeros((2, 5)), 8]}, TypeError, "argument 'wm': 'list' object cannot be converted"),
    ({"gm": (np.zeros((2, 1)),)}, TypeError, "argument 'gm': expected a (coeffs, lmax) pair, got a tuple of 1 items"),
    ({"csf": (np.zeros((2, 1), dtype=np.float32), 0)}, TypeError, "argument 'csf': "),
    ({"csf": (np.zeros((2, 1)), -1)}, OverflowError, ""),
    ({"niter": 2.0}, TypeError, "argument 'niter': "),
    ({"niter": 2 ** 32}, OverflowError, "argument 'niter'"),
    ({"lmax_candidates": 8}, TypeError, "argument 'lmax_candidates': 'int' object cannot be converted"),
    ({"lmax_candidates": [4, 8.0]}, TypeError, "argument 'lmax_candidates': "),
    ({"diagnostics": 1}, TypeError, "argument 'diagnostics': "),
    ({"n_threads": -1}, OverflowError, ""),
])
def test_conversion_errors(phantom, change, exc, message):
    wm, gm, csf = responses(phantom)
    kw = dict(data=phantom.data, bvals=phantom.bvals, bvecs=phantom.bvecs, mask=phantom.mask, wm=wm, gm=gm, csf=csf)
    kw.update(change)
    with pytest.raises(exc) as e:
        _vistrel.ss3t_fit(**kw)
    assert str(e.value).startswith(message)


def test_result_keys_and_types(phantom, fitted):
    wm, gm, csf = responses(phantom)
    plain = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf)
    assert list(plain) == BASE_KEYS
    assert plain["warnings"] == [] and plain["lmax_wm"] == 8 and type(plain["lmax_wm"]) is int
    assert plain["wm"].shape == (12, 12, 8, 45) and plain["wm"].dtype == np.float32
    assert plain["gm"].shape == plain["csf"].shape == (12, 12, 8) and plain["gm"].dtype == np.float32
    assert list(fitted) == DIAG_KEYS
    assert fitted["iterations"].dtype == np.uint32 and fitted["residual_l2"].dtype == np.float32
    assert fitted["converged"].dtype == np.uint8 and set(np.unique(fitted["converged"])) <= {0, 1}
    for k in ("wm", "gm", "csf"):
        np.testing.assert_array_equal(plain[k], fitted[k])
    outside = ~phantom.mask
    for k in ("wm", "gm", "csf", "iterations", "residual_l2", "converged"):
        assert not fitted[k][outside].any(), k
    assert fitted["converged"][phantom.mask].all()
    assert (fitted["iterations"][phantom.mask] > 0).any()


# --- recovery on the phantom -----------------------------------------------------------------------

def test_fractions_in_pure_regions(phantom, fitted):
    # A pure tissue has amount 1/sqrt(4 pi) in these (MRtrix-style) units: the responses' l = 0 terms
    # carry the factor sqrt(4 pi).
    fractions = {"wm": fitted["wm"][..., 0] * SQRT_4PI, "gm": fitted["gm"] * SQRT_4PI, "csf": fitted["csf"] * SQRT_4PI}
    truth = {"wm": phantom.wm_fraction, "gm": phantom.gm_fraction, "csf": phantom.csf_fraction}
    for label in (CSF, GM, WM_SINGLE, WM_CROSSING):
        sel = phantom.region == label
        assert sel.any()
        for k in fractions:
            np.testing.assert_allclose(fractions[k][sel], truth[k][sel], rtol=0, atol=0.1, err_msg=f"{k} in {label}")


def test_fod_peaks(phantom, fitted):
    dirs = fine_sphere()
    b = tournier_basis(dirs, 8)
    single = np.argwhere(phantom.region == WM_SINGLE)
    crossing = np.argwhere(phantom.region == WM_CROSSING)
    assert len(single) and len(crossing)
    for v in map(tuple, single):
        amp = b @ fitted["wm"][v].astype(np.float64)
        assert angle_deg(dirs[np.argmax(amp)], phantom.fibre_dirs[v][0]) < 10.0, v
    for v in map(tuple, crossing):
        amp = b @ fitted["wm"][v].astype(np.float64)
        d1 = dirs[np.argmax(amp)]
        away = np.abs(dirs @ d1) < np.cos(np.radians(45))
        i2 = np.argmax(np.where(away, amp, -np.inf))
        d2 = dirs[i2]
        assert amp[i2] > 0.5 * amp.max()
        truth = phantom.fibre_dirs[v]
        found = sorted([min(angle_deg(d, t) for d in (d1, d2)) for t in truth])
        assert found[-1] < 10.0, (v, found)
        assert angle_deg(truth[0], truth[1]) >= 60


def test_fod_is_nonnegative_on_the_constraint_directions(phantom, fitted):
    # A dense sample shows no large negative lobes anywhere (the constraints hold between vertices too).
    b = tournier_basis(fine_sphere(2000), 8)
    wm = fitted["wm"][phantom.mask].astype(np.float64)
    amp = wm @ b.T
    assert amp.min() > -0.05 * amp.max()


def test_same_bytes_for_any_thread_count(phantom):
    wm, gm, csf = responses(phantom)
    noisy = make_phantom("single_shell", shape=(12, 12, 8), noise_sigma=20.0, seed=3)
    runs = [_vistrel.ss3t_fit(noisy.data, noisy.bvals, noisy.bvecs, noisy.mask, wm, gm, csf, diagnostics=True,
                              lmax_candidates=[4, 8], n_threads=n) for n in (1, 2, None)]
    for r in runs[1:]:
        assert list(r) == list(runs[0])
        for k in runs[0]:
            if isinstance(runs[0][k], np.ndarray):
                assert r[k].tobytes() == runs[0][k].tobytes(), k
            else:
                assert r[k] == runs[0][k]


# --- WM orders -------------------------------------------------------------------------------------

def smooth_wm_signal(p, u):
    """The signal of a pure WM voxel whose FOD is (u.g)^8: band-limited to order 8, non-negative, with
    strong l = 6 and 8 terms, so order 8 fits it exactly and order 4 cannot."""
    dirs = fine_sphere()
    b = tournier_basis(dirs, 8)
    f = np.linalg.lstsq(b, (dirs @ u) ** 8, rcond=None)[0]
    f /= f[0] * SQRT_4PI  # a pure tissue: l = 0 term 1/sqrt(4 pi)
    rows = p.responses["wm"]
    degree = np.concatenate([[l] * (2 * l + 1) for l in range(0, 9, 2)])
    signal = np.empty(len(p.bvals))
    for v, (bval, g) in enumerate(zip(p.bvals, p.bvecs)):
        if bval <= 50:
            signal[v] = rows[0, 0] * f[0]
        else:
            factor = np.sqrt(4 * np.pi / (2 * degree + 1)) * rows[1, degree // 2]
            signal[v] = tournier_basis(g[None], 8)[0] @ (factor * f)
    return signal


def test_candidates_choose_per_voxel_and_pad(phantom):
    wm, gm, csf = responses(phantom)
    data = np.zeros((3, 1, 1, 66), dtype=np.float32)
    data[0, 0, 0] = smooth_wm_signal(phantom, np.array([0.6, 0.0, 0.8]))
    data[1, 0, 0] = phantom.data[tuple(np.argwhere(phantom.region == GM)[0])]
    data[2, 0, 0] = data[0, 0, 0]
    mask = np.array([True, True, False]).reshape(3, 1, 1)
    a = (data, phantom.bvals, phantom.bvecs, mask, wm, gm, csf)
    r = _vistrel.ss3t_fit(*a, lmax_candidates=[4, 8], diagnostics=True)
    assert list(r) == DIAG_KEYS + ["chosen_lmax", "bic"]
    assert r["wm"].shape == (3, 1, 1, 45) and r["lmax_wm"] == 8 and r["warnings"] == []
    chosen = r["chosen_lmax"][:, 0, 0]
    assert chosen.dtype == np.uint8 and r["bic"].dtype == np.float32
    assert chosen.tolist() == [8, 4, 0]
    assert r["wm"][0, 0, 0, 15:].any() and not r["wm"][1, 0, 0, 15:].any()
    assert not r["wm"][2].any() and r["bic"][2, 0, 0] == 0
    assert abs(r["wm"][0, 0, 0, 0] * SQRT_4PI - 1) < 0.01 and abs(r["gm"][1, 0, 0] * SQRT_4PI - 1) < 0.01
    # Each voxel carries the fit of the order it chose.
    for order, v in ((8, 0), (4, 1)):
        single = _vistrel.ss3t_fit(*a, lmax_wm=order, diagnostics=True)
        k = (order + 1) * (order + 2) // 2
        np.testing.assert_array_equal(r["wm"][v, 0, 0, :k], single["wm"][v, 0, 0])
        for key in ("gm", "csf", "iterations", "residual_l2", "converged"):
            assert r[key][v, 0, 0] == single[key][v, 0, 0], key
        # BIC = k ln n + n ln(rss / n) with k = W + 2 and n = 66 volumes.
        rss = float(single["residual_l2"][v, 0, 0]) ** 2
        np.testing.assert_allclose(r["bic"][v, 0, 0], (k + 2) * np.log(66) + 66 * np.log(rss / 66), rtol=1e-4)
    # On the phantom every voxel reports one of the candidates.
    r = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf,
                          lmax_candidates=[4, 8], diagnostics=True)
    assert set(np.unique(r["chosen_lmax"][phantom.mask])) <= {4, 8}
    assert not r["chosen_lmax"][~phantom.mask].any()
    assert not r["wm"][r["chosen_lmax"] == 4][:, 15:].any()


def test_equal_candidates_tie_to_the_first(phantom):
    wm, gm, csf = responses(phantom)
    a = (phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf)
    tied = _vistrel.ss3t_fit(*a, lmax_candidates=(8, 8), diagnostics=True)
    fixed = _vistrel.ss3t_fit(*a, diagnostics=True)
    assert (tied["chosen_lmax"][phantom.mask] == 8).all()
    for k in fixed:
        if isinstance(fixed[k], np.ndarray):
            np.testing.assert_array_equal(tied[k], fixed[k])
    # lmax_wm is ignored once candidates are given.
    assert _vistrel.ss3t_fit(*a, lmax_wm=2, lmax_candidates=[8])["wm"].shape[3] == 45


def test_perfect_fit_has_minus_infinite_bic_and_keeps_the_first_candidate(phantom):
    wm, gm, csf = responses(phantom)
    data = np.zeros((2, 1, 1, 66), dtype=np.float32)
    data[1, 0, 0] = phantom.data[tuple(np.argwhere(phantom.region == GM)[0])]
    mask = np.ones((2, 1, 1), dtype=bool)
    r = _vistrel.ss3t_fit(data, phantom.bvals, phantom.bvecs, mask, wm, gm, csf, lmax_candidates=[8, 4],
                          diagnostics=True)
    assert r["bic"][0, 0, 0] == -np.inf and r["chosen_lmax"][0, 0, 0] == 8
    assert r["residual_l2"][0, 0, 0] == 0 and r["converged"][0, 0, 0] == 1
    assert np.isfinite(r["bic"][1, 0, 0]) and r["chosen_lmax"][1, 0, 0] in (4, 8)


def test_non_finite_voxels_are_not_converged(phantom):
    wm, gm, csf = responses(phantom)
    data = phantom.data.copy()
    idx = [tuple(v) for v in np.argwhere(phantom.region == WM_SINGLE)[:3]]
    data[idx[0]][3] = np.nan
    data[idx[1]][:] = np.inf
    r = _vistrel.ss3t_fit(data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf, diagnostics=True)
    clean = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf, diagnostics=True)
    assert r["converged"][idx[0]] == 0 and r["converged"][idx[1]] == 0
    assert r["converged"][idx[2]] == 1
    others = phantom.mask.copy()
    others[idx[0]] = others[idx[1]] = False
    np.testing.assert_array_equal(r["wm"][others], clean["wm"][others])


def test_clamped_wm_order(phantom):
    wm, gm, csf = responses(phantom, wm_cols=4)  # order 6
    a = (phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf)
    r = _vistrel.ss3t_fit(*a)
    assert r["lmax_wm"] == 6 and r["wm"].shape[3] == 28
    assert r["warnings"] == ["WM response file declares lmax=6, requested lmax_wm=8 \u2014 clamping to 6."]
    r = _vistrel.ss3t_fit(*a, lmax_candidates=[8, 4, 10])
    assert r["lmax_wm"] == 6 and r["wm"].shape[3] == 28
    assert r["warnings"] == ["WM response file declares lmax=6, requested lmax_wm=8 \u2014 clamping to 6.",
                             "WM response file declares lmax=6, requested lmax_wm=10 \u2014 clamping to 6."]
    wm8, _, _ = responses(phantom)
    r = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm8, gm, csf, lmax_wm=6)
    assert r["lmax_wm"] == 6 and r["wm"].shape[3] == 28 and r["warnings"] == []


def test_requested_orders_beyond_eight_bits(phantom):
    # Both candidates clamp to the response's order 8 and tie; the kept request (300) does not fit the
    # 8-bit map and is reported as 255 rather than wrapped.
    wm, gm, csf = responses(phantom)
    r = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf,
                          lmax_candidates=np.array([300, 8], dtype=np.uint64), diagnostics=True)
    assert r["lmax_wm"] == 8
    assert r["warnings"] == ["WM response file declares lmax=8, requested lmax_wm=300 \u2014 clamping to 8."]
    assert (r["chosen_lmax"][phantom.mask] == 255).all()


def test_niter_two_is_the_smallest_round_count(phantom):
    wm, gm, csf = responses(phantom)
    a = (phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf)
    two = _vistrel.ss3t_fit(*a, niter=2, diagnostics=True)
    three = _vistrel.ss3t_fit(*a, diagnostics=True)
    assert (two["iterations"] <= three["iterations"]).all()
    assert (two["iterations"] < three["iterations"]).any()


# --- refused inputs --------------------------------------------------------------------------------

def refused(p, message, **change):
    wm, gm, csf = responses(p)
    kw = dict(data=p.data, bvals=p.bvals, bvecs=p.bvecs, mask=p.mask, wm=wm, gm=gm, csf=csf)
    kw.update(change)
    with pytest.raises(ValueError) as e:
        _vistrel.ss3t_fit(**kw)
    assert str(e.value) == message


def test_refused_inputs(phantom):
    p = phantom
    wm, gm, csf = responses(p)
    bad_gm = (np.array([[4600.0, 1.0], [2000.0, 1.0]]), 2)
    bad_wm = wm[0].copy()
    bad_wm[0] = [3500.0, 0.0, 0.001, 0.0, 0.0]
    # Parameters are checked before any response is examined.
    refused(p, "ss3t: niter must be \u2265 2, got 1", niter=1, gm=bad_gm)
    refused(p, "ss3t: niter must be \u2265 2, got 0", niter=0, bzero_pct=0.0)
    refused(p, "ss3t: bzero_pct must be > 0, got 0", bzero_pct=0.0, gm=bad_gm)
    refused(p, "ss3t: bzero_pct must be > 0, got -2.5", bzero_pct=-2.5)
    refused(p, "ss3t: bzero_pct must be > 0, got NaN", bzero_pct=float("nan"))
    refused(p, "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns",
            gm=bad_gm, csf=(np.ones((2, 3)), 4))
    refused(p, "response file csf response: expected isotropic tissue (lmax=0, 1 column per row), got 3 columns",
            csf=(np.ones((2, 3)), 4), wm=(bad_wm, 8))
    refused(p, "response file wm response: anisotropic WM response on the b=0 row (coefficient 0.001 at index 2 "
               "should be 0)", wm=(bad_wm, 8))
    raw = p.responses["wm"].copy()
    raw[0, 1] = -1.1e-11  # quadrature residue is refused too, printed without exponent
    refused(p, "response file wm response: anisotropic WM response on the b=0 row (coefficient "
               f"{np.format_float_positional(raw[0, 1])} at index 1 should be 0)", wm=(raw, 8))
    three = np.concatenate([p.bvals[:40], np.full(26, 3000.0)])
    refused(p, "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values "
               "[0.0, 1000.0, 3000.0]", bvals=three)
    refused(p, "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values [1000.0]",
            bvals=np.full(66, 1000.0))
    refused(p, "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values [0.0]",
            bvals=np.zeros(66))
    refused(p, "ss3t: each response file must have exactly 2 shells (b=0 and a single DWI shell)",
            csf=(np.ones((3, 1)), 0))
    refused(p, "ss3t: lmax_wm must be even, got 7", wm=(wm[0], 7))
    refused(p, "ss3t: lmax_wm must be even, got 3", lmax_candidates=[8, 3])
    refused(p, "ss3t: lmax_wm strategy must have at least one candidate", lmax_candidates=[])
    refused(p, "ss3t: lmax_wm must be at most 254, got 256", wm=(wm[0], 1000), lmax_wm=256)
    refused(p, "data has 66 volumes but the gradient table has 65", bvals=p.bvals[:65], bvecs=p.bvecs[:65])
    refused(p, "mask shape [12, 12, 7] does not match data spatial shape [12, 12, 8]", mask=p.mask[:, :, :7])


def test_empty_mask_gives_zero_maps(phantom):
    wm, gm, csf = responses(phantom)
    mask = np.zeros_like(phantom.mask)
    r = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, mask, wm, gm, csf, diagnostics=True,
                          lmax_candidates=[2, 4])
    assert r["wm"].shape == (12, 12, 8, 15)
    assert all(not r[k].any() for k in r if isinstance(r[k], np.ndarray))


def test_strided_inputs(phantom):
    wm, gm, csf = responses(phantom)
    base = _vistrel.ss3t_fit(phantom.data, phantom.bvals, phantom.bvecs, phantom.mask, wm, gm, csf)
    data_f = np.asfortranarray(phantom.data)
    wm_t = (np.ascontiguousarray(wm[0].T).T, wm[1])
    r = _vistrel.ss3t_fit(data_f, phantom.bvals, np.asfortranarray(phantom.bvecs), phantom.mask, wm_t, gm, csf)
    for k in ("wm", "gm", "csf"):
        np.testing.assert_array_equal(r[k], base[k])

import threading
import time

import numpy as np
import pytest

import _vistrel
from conftest import call_error, signature_oracle
from vistrel.phantom import hemisphere_directions, make_phantom

fit = _vistrel.dti_fit_restore

MAP_KEYS = ["fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir"]
DIAG_KEYS = MAP_KEYS + ["iterations", "converged"]


def tensor_scheme(n_dirs=30, b=1000.0):
    """One b=0 volume followed by n_dirs directions at b."""
    bvals = np.r_[0.0, np.full(n_dirs, b)]
    bvecs = np.r_[np.zeros((1, 3)), hemisphere_directions(n_dirs)]
    return bvals, bvecs


def tensor_signal(bvals, bvecs, d, s0=1000.0):
    return s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, d, bvecs))


def six(d):
    return np.array([d[0, 0], d[0, 1], d[0, 2], d[1, 1], d[1, 2], d[2, 2]])


def rotated_tensor():
    """A tensor with six distinct entries (so a swapped component order shows)."""
    a, b = 0.4, 0.9
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    r = rz @ rx
    return r @ np.diag([1.7e-3, 5e-4, 2e-4]) @ r.T


def volume_of(signals):
    """Stack 1-D signals into a (V, 1, 1, N) float32 volume with a full mask."""
    data = np.asarray(signals, dtype=np.float32)[:, None, None, :]
    return data, np.ones(data.shape[:3], dtype=bool)


CLEAN_D = np.diag([1.7e-3, 3e-4, 3e-4])


# --- the fit on known tensors -------------------------------------------------------------------

@pytest.mark.parametrize("d", [CLEAN_D, rotated_tensor()], ids=["axial", "rotated"])
def test_noise_free_tensor_is_reproduced(d):
    bvals, bvecs = tensor_scheme()
    data, mask = volume_of([tensor_signal(bvals, bvecs, d)])
    r = fit(data, bvals, bvecs, mask, diagnostics=True)
    np.testing.assert_allclose(r["tensor"][0, 0, 0], six(d), rtol=0, atol=1e-9)
    np.testing.assert_allclose(r["s0"][0, 0, 0], 1000.0, rtol=1e-6)
    lam, vec = np.linalg.eigh(d)  # ascending, closed-form reference
    md = lam.mean()
    fa = np.sqrt(1.5 * np.sum((lam - md) ** 2) / np.sum(lam ** 2))
    np.testing.assert_allclose(r["md"][0, 0, 0], md, rtol=1e-6)
    np.testing.assert_allclose(r["fa"][0, 0, 0], fa, rtol=1e-6)
    pd = r["principal_dir"][0, 0, 0].astype(np.float64)
    np.testing.assert_allclose(np.linalg.norm(pd), 1.0, rtol=1e-6)
    np.testing.assert_allclose(abs(pd @ vec[:, 2]), 1.0, rtol=1e-6)
    assert r["iterations"][0, 0, 0] == 1
    assert r["converged"][0, 0, 0] == 1
    assert r["outlier_fraction"][0, 0, 0] == 0.0


def exact_scheme():
    """Directions whose signals are exact float32 numbers: with b = 1000, D = diag(6, 2, 2) ln2 / b and
    S0 = 1000, a direction with 4 gx^2 in {0, ..., 4} gives 1000 * 2^-(2 + 4 gx^2). The clean series then
    fits to double rounding, which float32 rounding of a general series would not allow (rounding
    residuals of 1e-7 set the robust noise estimate and can make clean volumes look like outliers)."""
    gx = np.sqrt(np.array([0.0, 0.25, 0.5, 0.75, 1.0]))
    dirs = []
    for t in range(30):
        x = gx[t % 5] * (1 if t % 2 else -1)
        phi = 0.7 * t + 0.3
        r = np.sqrt(1.0 - x * x)
        dirs.append([x, r * np.cos(phi), r * np.sin(phi)])
    bvals = np.r_[0.0, np.full(30, 1000.0)]
    bvecs = np.r_[np.zeros((1, 3)), dirs]
    d = np.diag([6.0, 2.0, 2.0]) * np.log(2.0) / 1000.0
    return bvals, bvecs, d


@pytest.mark.parametrize("volume", range(1, 31))
def test_one_corrupted_volume_is_flagged_and_ignored(volume):
    bvals, bvecs, d = exact_scheme()
    halvings = np.round(bvals * np.einsum("ni,ij,nj->n", bvecs, d, bvecs) / np.log(2.0))
    clean = 1000.0 * 2.0 ** -halvings
    np.testing.assert_allclose(clean, tensor_signal(bvals, bvecs, d), rtol=1e-12)
    corrupted = clean.copy()
    corrupted[volume] /= 10.0
    data, mask = volume_of([clean, corrupted])
    r = fit(data, bvals, bvecs, mask, diagnostics=True)
    assert r["outlier_fraction"][0, 0, 0] == 0.0
    assert r["outlier_fraction"][1, 0, 0] == np.float32(1.0 / 31.0)
    assert r["converged"][1, 0, 0] == 1
    assert r["iterations"][1, 0, 0] == 2
    np.testing.assert_allclose(r["tensor"][1, 0, 0], six(d), rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(r["tensor"][1, 0, 0], r["tensor"][0, 0, 0], rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(r["s0"][1, 0, 0], 1000.0, rtol=1e-6)
    # A stricter threshold flags nothing; the weights themselves do not change.
    strict = fit(data, bvals, bvecs, mask, outlier_threshold=0.0)
    assert strict["outlier_fraction"][1, 0, 0] == 0.0
    np.testing.assert_array_equal(strict["tensor"], r["tensor"])


def test_nan_sample_is_clamped_and_counted_as_outlier():
    bvals, bvecs = tensor_scheme()
    sig = tensor_signal(bvals, bvecs, CLEAN_D)
    sig[12] = np.nan
    data, mask = volume_of([sig])
    r = fit(data, bvals, bvecs, mask)
    assert all(np.isfinite(v).all() for v in r.values())
    np.testing.assert_allclose(r["tensor"][0, 0, 0], six(CLEAN_D), rtol=0, atol=1e-8)
    assert r["outlier_fraction"][0, 0, 0] == np.float32(1.0 / 31.0)


def test_max_iter_zero_is_the_plain_weighted_fit():
    rng = np.random.default_rng(3)
    bvals, bvecs = tensor_scheme()
    sig = tensor_signal(bvals, bvecs, rotated_tensor()) * (1 + 0.05 * rng.standard_normal(31))
    sig[4] /= 10.0
    data, mask = volume_of([sig])
    r = fit(data, bvals, bvecs, mask, max_iter=0, outlier_threshold=1.0, diagnostics=True)
    assert r["iterations"][0, 0, 0] == 0
    assert r["converged"][0, 0, 0] == 0
    assert r["outlier_fraction"][0, 0, 0] == 0.0
    # Reference: weighted least squares of the log signal with weights s^2, solved independently.
    s = data[0, 0, 0].astype(np.float64)
    x = np.column_stack([np.ones(31), -bvals * bvecs[:, 0] ** 2, -bvals * bvecs[:, 1] ** 2, -bvals * bvecs[:, 2] ** 2,
                         -2 * bvals * bvecs[:, 0] * bvecs[:, 1], -2 * bvals * bvecs[:, 0] * bvecs[:, 2],
                         -2 * bvals * bvecs[:, 1] * bvecs[:, 2]])
    beta = np.linalg.lstsq(x * s[:, None], np.log(s) * s, rcond=None)[0]
    expect = beta[[1, 4, 5, 2, 6, 3]]
    np.testing.assert_allclose(r["tensor"][0, 0, 0], expect, rtol=1e-5, atol=1e-10)
    np.testing.assert_allclose(r["s0"][0, 0, 0], np.exp(beta[0]), rtol=1e-5)
    robust = fit(data, bvals, bvecs, mask)
    assert robust["outlier_fraction"][0, 0, 0] > 0


def test_infinite_sample_gives_the_failed_result():
    bvals, bvecs = tensor_scheme()
    clean = tensor_signal(bvals, bvecs, CLEAN_D)
    bad = clean.copy()
    bad[3] = np.inf
    data, mask = volume_of([bad, clean])
    r = fit(data, bvals, bvecs, mask, diagnostics=True)
    for k in DIAG_KEYS:
        assert not r[k][0].any(), k
    np.testing.assert_allclose(r["tensor"][1, 0, 0], six(CLEAN_D), rtol=0, atol=1e-9)


@pytest.mark.parametrize("min_signal,bad", [(0.0, 0.0), (-1.0, -5.0), (0.0, -5.0)])
def test_non_positive_signal_without_clamp_fails_the_voxel(min_signal, bad):
    """Without a positive clamp the log of a non-positive sample is not finite: the voxel gets the
    failed result (and the call ends)."""
    bvals, bvecs = tensor_scheme()
    clean = tensor_signal(bvals, bvecs, CLEAN_D)
    sig = clean.copy()
    sig[9] = bad
    data, mask = volume_of([sig, clean])
    r = fit(data, bvals, bvecs, mask, min_signal=min_signal, diagnostics=True)
    for k in DIAG_KEYS:
        assert not r[k][0].any(), k
    np.testing.assert_allclose(r["tensor"][1, 0, 0], six(CLEAN_D), rtol=0, atol=1e-9)


def test_isotropic_tensor_has_zero_fa():
    bvals, bvecs = tensor_scheme()
    data, mask = volume_of([tensor_signal(bvals, bvecs, np.eye(3) * 8e-4)])
    r = fit(data, bvals, bvecs, mask)
    assert r["fa"][0, 0, 0] < 1e-4
    np.testing.assert_allclose(r["md"][0, 0, 0], 8e-4, rtol=1e-6)
    np.testing.assert_allclose(np.linalg.norm(r["principal_dir"][0, 0, 0]), 1.0, rtol=1e-6)


def test_b0_threshold_does_not_change_the_fit(multi_shell):
    p = multi_shell
    a = fit(p.data, p.bvals, p.bvecs, p.mask)
    b = fit(p.data, p.bvals, p.bvecs, p.mask, b0_threshold=1500.0)
    for k in MAP_KEYS:
        np.testing.assert_array_equal(a[k], b[k])


# --- the volume result ---------------------------------------------------------------------------

@pytest.fixture(scope="module")
def noisy():
    return make_phantom("multi_shell", shape=(14, 12, 10), noise_sigma=25.0, seed=4)


def test_keys_dtypes_shapes_and_zeros_outside_mask(noisy):
    p = noisy
    plain = fit(p.data, p.bvals, p.bvecs, p.mask)
    assert list(plain) == MAP_KEYS
    r = fit(p.data, p.bvals, p.bvecs, p.mask, diagnostics=True)
    assert list(r) == DIAG_KEYS
    spatial = p.mask.shape
    expect = {"fa": (np.float32, spatial), "md": (np.float32, spatial), "s0": (np.float32, spatial),
              "outlier_fraction": (np.float32, spatial), "tensor": (np.float32, spatial + (6,)),
              "principal_dir": (np.float32, spatial + (3,)), "iterations": (np.uint32, spatial),
              "converged": (np.uint8, spatial)}
    for k, (dtype, shape) in expect.items():
        assert r[k].dtype == dtype and r[k].shape == shape, k
        assert not r[k][~p.mask].any(), k
        assert r[k].flags.c_contiguous and r[k].flags.writeable, k
    for k in MAP_KEYS:
        np.testing.assert_array_equal(plain[k], r[k])
    inside = p.mask
    assert (r["iterations"][inside] >= 1).all()
    assert set(np.unique(r["converged"][inside])) <= {0, 1}
    assert (r["fa"][inside] <= 1).all()
    # An inside voxel reads its own fit: compare one voxel with a fit of that voxel alone.
    i, j, k = np.argwhere(inside)[len(np.argwhere(inside)) // 3]
    single = fit(p.data[i:i + 1, j:j + 1, k:k + 1], p.bvals, p.bvecs, np.ones((1, 1, 1), bool), diagnostics=True)
    for key in DIAG_KEYS:
        np.testing.assert_array_equal(single[key][0, 0, 0], r[key][i, j, k])


def reference_restore(signal, bvals, bvecs, max_iter=50, tol=1e-6):
    """The reweighting loop written out with NumPy: a full sort for the median, a dense solve."""
    g = np.asarray(bvecs, float)
    b = np.asarray(bvals, float)
    x = np.column_stack([np.ones_like(b), -b * g[:, 0] ** 2, -b * g[:, 1] ** 2, -b * g[:, 2] ** 2,
                         -2 * b * g[:, 0] * g[:, 1], -2 * b * g[:, 0] * g[:, 2], -2 * b * g[:, 1] * g[:, 2]])
    s = np.maximum(np.nan_to_num(signal.astype(float), nan=1e-6), 1e-6)
    y, base = np.log(s), s * s

    def solve(w):
        a = x.T @ (w[:, None] * x)
        a[np.diag_indices(7)] += np.abs(np.diag(a)) * 1e-12
        return np.linalg.solve(a, x.T @ (w * y))

    beta, rho, it = solve(base), np.ones_like(y), 0
    while it < max_iter:
        r = y - x @ beta
        sigma = max(1.4826 * np.sort(np.abs(r))[len(r) // 2], 1e-10)
        rho = (sigma ** 2 / (r ** 2 + sigma ** 2)) ** 2
        new = solve(rho * base)
        it += 1
        change = np.linalg.norm(new[1:] - beta[1:]) / max(np.linalg.norm(new[1:]), 1e-12)
        beta = new
        if change < tol:
            break
    return beta, it, rho


def test_noisy_voxels_follow_the_reweighting_loop(noisy):
    # Many iterations on noisy voxels exercise every step of the loop (notably the exact median,
    # which is selected incrementally from one iteration to the next); any departure from the
    # plain algorithm shows up far above rounding.
    p = noisy
    r = fit(p.data, p.bvals, p.bvecs, p.mask, diagnostics=True)
    voxels = np.argwhere(p.mask)[::3][:150]
    its = []
    for i, j, k in voxels:
        beta, it, rho = reference_restore(p.data[i, j, k], p.bvals, p.bvecs)
        its.append(it)
        ours = r["tensor"][i, j, k][[0, 3, 5, 1, 2, 4]]
        np.testing.assert_allclose(ours, beta[1:], rtol=0, atol=1e-6 * np.abs(beta[1:]).max())
        assert abs(r["s0"][i, j, k] / np.exp(beta[0]) - 1) < 1e-5
        assert abs(int(r["iterations"][i, j, k]) - it) <= 1
        assert r["outlier_fraction"][i, j, k] == pytest.approx(np.mean(rho < 0.04), abs=1.5 / len(rho))
    assert np.mean(its) > 5


def test_empty_mask_gives_zero_maps(noisy):
    p = noisy
    r = fit(p.data, p.bvals, p.bvecs, np.zeros(p.mask.shape, bool), diagnostics=True)
    assert all(not v.any() for v in r.values())


def test_same_bytes_for_any_thread_count(noisy):
    p = noisy
    runs = [fit(p.data, p.bvals, p.bvecs, p.mask, diagnostics=True, n_threads=n) for n in (1, 2, None, 0)]
    for other in runs[1:]:
        for k in DIAG_KEYS:
            assert runs[0][k].tobytes() == other[k].tobytes(), k


def test_strided_inputs_are_read_in_place(noisy):
    p = noisy
    ref = fit(p.data, p.bvals, p.bvecs, p.mask)
    data_f = np.asfortranarray(p.data)
    big = np.zeros((2 * len(p.bvals), 6))
    big[::2, 1:4] = p.bvecs
    r = fit(data_f, p.bvals, big[::2, 1:4], np.asfortranarray(p.mask))
    for k in MAP_KEYS:
        np.testing.assert_array_equal(r[k], ref[k])


def test_interpreter_lock_is_released_during_the_fit():
    p = make_phantom("multi_shell", shape=(44, 44, 28), noise_sigma=20.0)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        time.sleep(0.01)
        before = len(ticks)
        fit(p.data, p.bvals, p.bvecs, p.mask, n_threads=1)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    # With the lock held for the whole call, the sleeping ticker could not resume even once or twice.
    assert during >= 20


# --- inputs and errors ---------------------------------------------------------------------------

def test_no_volumes_is_rejected():
    data = np.zeros((2, 2, 2, 0), np.float32)
    with pytest.raises(ValueError) as e:
        fit(data, np.zeros(0), np.zeros((0, 3)), np.ones((2, 2, 2), bool))
    assert str(e.value) == "fit error: the series has no volumes to fit"


def test_shape_errors():
    bvals, bvecs = tensor_scheme()
    data, mask = volume_of([tensor_signal(bvals, bvecs, CLEAN_D)])
    cases = [
        ((data, bvals, np.zeros((31, 4)), mask), "bvecs must have shape (N, 3), got [31, 4]"),
        ((data, bvals[:30], bvecs, mask), "dimension mismatch: bvals (30) and bvecs (31) must have the same length"),
        ((data[..., :30], bvals, bvecs, mask), "data has 30 volumes but the gradient table has 31"),
        ((data, bvals, bvecs, np.ones((1, 2, 1), bool)), "mask shape [1, 2, 1] does not match data spatial shape [1, 1, 1]"),
    ]
    for args, msg in cases:
        with pytest.raises(ValueError) as e:
            fit(*args)
        assert str(e.value) == msg


@pytest.mark.parametrize("pos,bad,name", [
    (0, np.zeros((1, 1, 1, 31)), "data"),
    (0, np.zeros((1, 1, 31), np.float32), "data"),
    (1, np.zeros(31, np.float32), "bvals"),
    (2, [[0.0, 0.0, 1.0]] * 31, "bvecs"),
    (3, np.ones((1, 1, 1), np.uint8), "mask"),
])
def test_array_type_errors_name_the_argument(pos, bad, name):
    bvals, bvecs = tensor_scheme()
    data, mask = volume_of([tensor_signal(bvals, bvecs, CLEAN_D)])
    args = [data, bvals, bvecs, mask]
    args[pos] = bad
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        fit(*args)


@pytest.mark.parametrize("kw,value,exc", [
    ("n_threads", -1, OverflowError),
    ("n_threads", 2.0, TypeError),
    ("max_iter", -1, OverflowError),
    ("max_iter", 1.5, TypeError),
    ("tol", "small", TypeError),
    ("diagnostics", 1, TypeError),
])
def test_option_conversion_errors(kw, value, exc):
    bvals, bvecs = tensor_scheme()
    data, mask = volume_of([tensor_signal(bvals, bvecs, CLEAN_D)])
    with pytest.raises(exc) as e:
        fit(data, bvals, bvecs, mask, **{kw: value})
    if exc is TypeError:
        assert str(e.value).startswith(f"argument '{kw}': ")


def test_numpy_scalars_are_accepted():
    bvals, bvecs = tensor_scheme()
    data, mask = volume_of([tensor_signal(bvals, bvecs, CLEAN_D)])
    a = fit(data, bvals, bvecs, mask, max_iter=np.int64(3), tol=np.float32(1e-6), diagnostics=np.bool_(True),
            n_threads=np.uint8(2))
    b = fit(data, bvals, bvecs, mask, max_iter=3, tol=float(np.float32(1e-6)), diagnostics=True, n_threads=2)
    for k in DIAG_KEYS:
        np.testing.assert_array_equal(a[k], b[k])


def test_argument_errors_match_the_interpreter():
    oracle = signature_oracle(fit)
    x = object()
    calls = [
        ((), {}),
        ((x,), {}),
        ((x, x, x), {}),
        ((x, x, x, x, x), {}),
        ((x, x, x, x), {"bogus": 1}),
        ((x, x, x, x), {"data": 1}),
        ((x, x, x), {"mask": x, "bvecs": x}),
        ((), {"data": x, "bvals": x, "bvecs": x}),
    ]
    for args, kwargs in calls:
        expected = call_error(oracle, args, kwargs)
        assert expected is not None
        assert call_error(fit, args, kwargs) == expected


def test_doc_string_and_signature():
    import inspect

    assert fit.__doc__ == (
        "RESTORE tensor fit. Returns `fa, md, s0, outlier_fraction (X,Y,Z)`,\n`tensor (X,Y,Z,6)` [Dxx, Dxy, Dxz, "
        "Dyy, Dyz, Dzz], `principal_dir\n(X,Y,Z,3)` in the bvecs' frame, and with `diagnostics` `iterations` /\n"
        "`converged`.")
    assert str(inspect.signature(fit)) == (
        "(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-06, outlier_threshold=0.04, "
        "min_signal=1e-06, diagnostics=False, n_threads=None)")
    names = list(vars(_vistrel))
    assert names.index("version") < names.index("dti_fit_restore") < names.index("b0_mask")

"""SHORE basis, signal synthesis and ODF projection: shore_predict and shore_odf_sh."""

import inspect
import math

import numpy as np
import pytest
from scipy import special

import _vistrel as v
from conftest import call_error, signature_oracle

BIG_DELTA, SMALL_DELTA = 0.0285, 0.0165
TAU = BIG_DELTA - SMALL_DELTA / 3.0
K_OF = {0: 1, 1: 2, 2: 8, 3: 14, 4: 29, 5: 44, 6: 72, 7: 100, 8: 145, 10: 256, 12: 413}


def shore_indices(order):
    return [(n, l, m) for n in range(order + 1) for l in range(0, n + 1, 2) for m in range(-l, l + 1)]


def fibonacci_sphere(n):
    i = np.arange(n) + 0.5
    z = 1.0 - 2.0 * i / n
    rho = np.sqrt(1.0 - z * z)
    ang = i * math.pi * (3.0 - math.sqrt(5.0))
    return np.stack([rho * np.cos(ang), rho * np.sin(ang), z], axis=1)


def multi_shell_table(shells, n_dirs, n_b0=2):
    g = fibonacci_sphere(n_dirs)
    bvals = [0.0] * n_b0 + [b for b in shells for _ in range(n_dirs)]
    bvecs = [[0.0, 0.0, 0.0]] * n_b0 + [list(d) for _ in shells for d in g]
    return np.array(bvals), np.array(bvecs)


def reference_design(order, zeta, bvals, bvecs, tau=TAU, threshold=50.0):
    """SHORE design matrix from the published formulas with scipy's special functions: Gauss-Laguerre
    radial functions and real SH with the Condon-Shortley phase in BrainSuite's sign convention."""
    q = np.where(bvals > threshold, np.sqrt(np.maximum(bvals, 0) / (4 * math.pi**2 * tau)), 0.0)
    qv = q[:, None] * bvecs
    r = np.linalg.norm(qv, axis=1)
    theta = np.where(r > 0, np.arccos(np.clip(qv[:, 2] / np.where(r > 0, r, 1), -1, 1)), 0.0)
    phi = np.arctan2(qv[:, 1], qv[:, 0])
    x = r**2 / zeta
    cols = []
    for n, l, m in shore_indices(order):
        kappa = math.sqrt(2 * math.factorial(n - l) / (special.gamma(n + 1.5) * zeta**1.5))
        radial = kappa * x ** (l / 2) * np.exp(-x / 2) * special.eval_genlaguerre(n - l, l + 0.5, x)
        k = abs(m)
        norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - k) / math.factorial(l + k))
        p = norm * special.lpmv(k, l, np.cos(theta))  # lpmv carries the Condon-Shortley phase
        if m == 0:
            y = p
        elif m < 0:
            y = math.sqrt(2) * p * np.cos(k * phi)
        else:
            y = (1 if k % 2 else -1) * math.sqrt(2) * p * np.sin(k * phi)
        cols.append(radial * y)
    return np.stack(cols, axis=1)


def tournier_matrix(lmax, dirs):
    """Tournier (MRtrix) real SH: cosine terms at +m, sine terms at -m, Condon-Shortley phase included."""
    theta = np.arccos(np.clip(dirs[:, 2], -1, 1))
    phi = np.arctan2(dirs[:, 1], dirs[:, 0])
    out = np.zeros((len(dirs), (lmax + 1) * (lmax + 2) // 2))
    for l in range(0, lmax + 1, 2):
        for m in range(0, l + 1):
            norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - m) / math.factorial(l + m))
            p = norm * special.lpmv(m, l, np.cos(theta))
            c = l * (l + 1) // 2
            if m == 0:
                out[:, c] = p
            else:
                out[:, c + m] = math.sqrt(2) * p * np.cos(m * phi)
                out[:, c - m] = math.sqrt(2) * p * np.sin(m * phi)
    return out


def identity_volume(k):
    return np.eye(k, dtype=np.float32).reshape(k, 1, 1, k)


def design_via_predict(order, zeta, bvals, bvecs, **kw):
    """Column c of the design matrix is the prediction for the one-hot coefficient vector e_c."""
    k = K_OF[order]
    out = v.shore_predict(identity_volume(k), order, zeta, bvals, bvecs, **kw)
    return out[:, 0, 0, :].T.astype(np.float64)


def projection_matrix(order, zeta, lmax):
    k = K_OF[order]
    return v.shore_odf_sh(identity_volume(k), order, zeta, lmax)[:, 0, 0, :].T.astype(np.float64)


# --- signatures and argument errors -------------------------------------------------------------

def test_doc_strings_and_signatures():
    # The interpreter splits the doc string at the "--" line into text signature and description.
    assert v.shore_predict.__text_signature__ == (
        "(coefficients, radial_order, zeta, bvals, bvecs, *, big_delta=None, small_delta=None, n_threads=None)")
    assert v.shore_predict.__doc__ == "Synthesize a DWI from SHORE coefficients for a new gradient table."
    assert v.shore_odf_sh.__text_signature__ == "(coefficients, radial_order, zeta, lmax, mask=None, *, n_threads=None)"
    assert v.shore_odf_sh.__doc__ == "Project SHORE coefficients to Tournier (MRtrix) SH of order `lmax`."
    names = list(v.__dict__)
    assert names.index("affine_rotation") < names.index("shore_odf_sh") < names.index("shore_predict")


@pytest.mark.parametrize("func,args,kwargs", [
    ("shore_predict", (), {}),
    ("shore_predict", (1, 2, 3, 4), {}),
    ("shore_predict", (1, 2, 3, 4, 5, 6), {}),
    ("shore_predict", (1, 2, 3, 4, 5), {"mask": 1}),
    ("shore_predict", (1, 2, 3, 4), {"bvals": 1, "bvecs": 2}),
    ("shore_odf_sh", (1, 2, 3), {}),
    ("shore_odf_sh", (1, 2, 3, 4, 5, 6), {}),
    ("shore_odf_sh", (1, 2, 3, 4), {"coefficients": 1}),
])
def test_argument_errors_match_python(func, args, kwargs):
    native = getattr(v, func)
    expected = call_error(signature_oracle(native), args, kwargs)
    assert expected is not None
    assert call_error(native, args, kwargs) == expected


def test_conversion_errors():
    c = np.zeros((1, 1, 1, 72), np.float32)
    b, g = np.array([0.0]), np.array([[0.0, 0.0, 1.0]])
    with pytest.raises(TypeError, match="argument 'coefficients'"):
        v.shore_predict(c.astype(np.float64), 6, 700.0, b, g)
    with pytest.raises(TypeError, match="argument 'coefficients'"):
        v.shore_odf_sh(c[0], 6, 700.0, 4)
    with pytest.raises(TypeError, match="argument 'radial_order'"):
        v.shore_predict(c, 6.0, 700.0, b, g)
    with pytest.raises(OverflowError):
        v.shore_odf_sh(c, -2, 700.0, 4)
    with pytest.raises(OverflowError, match="radial_order"):
        v.shore_odf_sh(c, 2**32 + 6, 700.0, 4)
    with pytest.raises(TypeError, match="argument 'mask'"):
        v.shore_odf_sh(c, 6, 700.0, 4, np.ones((1, 1, 1), np.uint8))
    with pytest.raises(TypeError, match="argument 'big_delta'"):
        v.shore_predict(c, 6, 700.0, b, g, big_delta="x")
    with pytest.raises(ValueError, match=r"^bvecs must have shape \(N, 3\), got \[1, 4\]$"):
        v.shore_predict(c, 6, 700.0, b, np.zeros((1, 4)))
    with pytest.raises(ValueError, match=r"^dimension mismatch: bvals \(2\) and bvecs \(1\)"):
        v.shore_predict(c, 6, 700.0, np.zeros(2), g)


@pytest.mark.parametrize("order,channels", [(6, 71), (8, 72), (0, 2), (40_000, 72)])
def test_channel_message(order, channels):
    c = np.zeros((1, 1, 1, channels), np.float32)
    k = sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(order + 1))
    msg = f"coefficients have {channels} channels but a radial-order-{order} SHORE basis has {k}"
    with pytest.raises(ValueError) as e:
        v.shore_predict(c, order, 700.0, np.array([0.0]), np.array([[0.0, 0.0, 1.0]]))
    assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        v.shore_odf_sh(c, order, 700.0, 0)
    assert str(e.value) == msg


def test_channel_message_for_the_largest_order():
    # K of the largest 32-bit order exceeds 64 bits; it is counted, never built.
    c = np.zeros((1, 1, 1, 72), np.float32)
    with pytest.raises(ValueError) as e:
        v.shore_predict(c, 2**32 - 1, 700.0, np.array([0.0]), np.array([[0.0, 0.0, 1.0]]))
    prefix = f"coefficients have 72 channels but a radial-order-{2**32 - 1} SHORE basis has "
    assert str(e.value).startswith(prefix)
    k = int(str(e.value)[len(prefix):])
    n = 2**32 - 1
    assert k > 2**64 and abs(k / (n**3 / 6) - 1) < 1e-6


@pytest.mark.parametrize("order,lmax", [(8, 7), (8, 10), (6, 1), (0, 2)])
def test_lmax_refusals(order, lmax):
    c = np.zeros((1, 1, 1, K_OF[order]), np.float32)
    with pytest.raises(ValueError) as e:
        v.shore_odf_sh(c, order, 700.0, lmax)
    assert str(e.value) == f"lmax must be even and \u2264 radial_order ({order}), got {lmax}"


def test_mask_must_cover_the_grid():
    rng = np.random.default_rng(3)
    c = rng.normal(size=(3, 4, 2, 29)).astype(np.float32)
    with pytest.raises(ValueError) as e:
        v.shore_odf_sh(c, 4, 700.0, 4, np.ones((3, 3, 2), bool))
    assert str(e.value) == "mask shape [3, 3, 2] is smaller than the coefficient grid [3, 4, 2]"
    full = v.shore_odf_sh(c, 4, 700.0, 4)
    big = np.zeros((5, 6, 3), bool)
    big[:3, :4, :2] = rng.random((3, 4, 2)) > 0.5
    big[3:, :, :] = True
    out = v.shore_odf_sh(c, 4, 700.0, 4, big)
    inside = big[:3, :4, :2]
    np.testing.assert_array_equal(out[inside], full[inside])
    assert not out[~inside].any()
    # A non-contiguous mask view is read in place.
    np.testing.assert_array_equal(v.shore_odf_sh(c, 4, 700.0, 4, big[:3, :4, :2][::1]), out)


# --- the design matrix against an independent construction ----------------------------------------

@pytest.mark.parametrize("order,zeta", [(6, 700.0), (8, 400.0), (3, 1000.0)])
def test_design_matrix_matches_published_formulas(order, zeta):
    rng = np.random.default_rng(order)
    bvals = np.concatenate([[0.0, 30.0], rng.uniform(300, 4000, 60)])
    bvecs = rng.normal(size=(62, 3))
    bvecs /= np.linalg.norm(bvecs, axis=1, keepdims=True)
    bvecs[5] = [0.0, 0.0, 1.0]   # on the pole
    bvecs[6] = [0.0, 0.0, -1.0]
    bvecs[7] = [-1.0, 0.0, 0.0]  # phi = pi
    ours = design_via_predict(order, zeta, bvals, bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    ref = reference_design(order, zeta, bvals, bvecs)
    assert ours.shape == ref.shape == (62, K_OF[order])
    # The prediction of a one-hot vector is the design column rounded once to float32.
    scale = np.abs(ref).max(axis=0)
    np.testing.assert_allclose(ours / scale, ref / scale, rtol=0, atol=2e-7)
    assert np.abs(ref).min(axis=0).max() > 0


def test_rows_at_zero_q():
    # b = 0, b at the threshold, and a zero-length b-vector with b above the threshold: every column
    # with l > 0 is zero, the l = 0 columns hold kappa * L_n^(1/2)(0) * Y00.
    bvals = np.array([0.0, 50.0, 1000.0, 1000.0])
    bvecs = np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    a = design_via_predict(6, 700.0, bvals, bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    idx = shore_indices(6)
    for c, (n, l, m) in enumerate(idx):
        expected = 0.0
        if l == 0:
            kappa = math.sqrt(2 * math.factorial(n) / (special.gamma(n + 1.5) * 700.0**1.5))
            expected = kappa * special.binom(n + 0.5, n) * 0.28209479177387814
        np.testing.assert_allclose(a[:3, c], expected, rtol=1e-6, atol=0)
    assert np.isfinite(a).all()
    assert np.abs(a[3, [c for c, (n, l, m) in enumerate(idx) if l > 0]]).max() > 0


def test_estimated_deltas_are_used_when_none_given():
    bvals, bvecs = multi_shell_table([1000.0, 3000.0], 10)
    a = design_via_predict(4, 700.0, bvals, bvecs)
    b = design_via_predict(4, 700.0, bvals, bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
    assert np.isfinite(a).all() and not np.array_equal(a, b)


# --- synthesis ------------------------------------------------------------------------------------

def test_zero_voxels_and_all_b0_tables():
    rng = np.random.default_rng(1)
    c = rng.normal(size=(3, 2, 2, 72)).astype(np.float32)
    c[1, 0, 1] = 0.0
    bvals, bvecs = multi_shell_table([1000.0, 2000.0], 12)
    out = v.shore_predict(c, 6, 700.0, bvals, bvecs)
    assert out.dtype == np.float32 and out.shape == (3, 2, 2, len(bvals))
    assert not out[1, 0, 1].any()
    assert np.abs(out[0, 0, 0]).min() > 0  # the same table predicts non-zero values elsewhere
    # Every b-value at or below 50: only the l = 0 columns act, at q = 0 -> one value per voxel.
    b0 = v.shore_predict(c, 6, 700.0, np.array([0.0, 10.0, 50.0]), rng.normal(size=(3, 3)))
    np.testing.assert_array_equal(b0, np.repeat(b0[..., :1], 3, axis=3))
    assert np.abs(b0[0, 0, 0, 0]) > 0
    # Strided coefficient views are read in place.
    wide = np.zeros((3, 2, 2, 144), np.float32)
    wide[..., ::2] = c
    np.testing.assert_array_equal(v.shore_predict(wide[..., ::2], 6, 700.0, bvals, bvecs), out)


def test_prediction_is_linear_in_the_coefficients():
    rng = np.random.default_rng(2)
    c = rng.normal(size=(2, 2, 1, 29)).astype(np.float32)
    bvals, bvecs = multi_shell_table([800.0, 2500.0], 9)
    a = design_via_predict(4, 500.0, bvals, bvecs)
    out = v.shore_predict(c, 4, 500.0, bvals, bvecs)
    np.testing.assert_allclose(out, c.astype(np.float64) @ a.T, rtol=1e-5, atol=1e-6)


# --- ODF projection --------------------------------------------------------------------------------

def odf_factor(n, l, zeta):
    """o_{n,l} with the hypergeometric factor from mpmath."""
    mpmath = pytest.importorskip("mpmath")
    f = float(mpmath.hyp2f1(l / 2 + 1.5, l - n, l + 1.5, 2))
    sign = -1.0 if (n - l // 2) % 2 else 1.0
    return (2 ** (1.5 + l / 2) * special.gamma(l / 2 + 1.5) * special.gamma(n + 1.5)
            / (special.gamma(l + 1.5) * math.factorial(n - l)) * sign
            * math.sqrt(2 * math.factorial(n - l) / (zeta**1.5 * special.gamma(n + 1.5))) * f)


def test_projection_matrix_structure():
    order, zeta = 8, 700.0
    t = projection_matrix(order, zeta, 8)
    assert t.shape == (45, 145)
    for c, (n, l, m) in enumerate(shore_indices(order)):
        col = t[:, c]
        row = l * (l + 1) // 2 - m  # SHORE order m lands on Tournier order -m
        assert np.count_nonzero(col) == 1 and col[row] != 0, (n, l, m)
        sign = 1.0 if m <= 0 or m % 2 else -1.0
        np.testing.assert_allclose(col[row], np.float32(sign * odf_factor(n, l, zeta)), rtol=2e-6)
    # (2, 2, +2) -> row 1 with -o22, (2, 2, -2) -> row 5 with +o22.
    assert t[1, 7] == -t[5, 3] and t[5, 3] != 0
    # lmax = radial_order uses every coefficient; lmax = 0 keeps one channel fed by the l = 0 columns.
    t0 = projection_matrix(order, zeta, 0)
    assert t0.shape == (1, 145)
    l0 = [c for c, (n, l, m) in enumerate(shore_indices(order)) if l == 0]
    np.testing.assert_array_equal(np.flatnonzero(t0[0]), l0)
    np.testing.assert_array_equal(t0[0], t[0])


@pytest.mark.parametrize("order,zeta", [(6, 700.0), (8, 400.0), (4, 1200.0)])
def test_odf_mean_is_proportional_to_the_zero_q_signal(order, zeta):
    # The integral of the ODF over the sphere is that of the propagator, i.e. E(q = 0): the l = 0
    # SH coefficient equals E(0) times one constant (2 sqrt(2) pi), whatever n, zeta and the other terms.
    rng = np.random.default_rng(order)
    c = rng.normal(size=(4, 1, 1, K_OF[order])).astype(np.float32)
    sh0 = v.shore_odf_sh(c, order, zeta, 0)[..., 0].astype(np.float64)
    e0 = v.shore_predict(c, order, zeta, np.array([0.0]), np.array([[0.0, 0.0, 1.0]]))[..., 0]
    np.testing.assert_allclose(sh0, 2 * math.sqrt(2) * math.pi * e0, rtol=1e-5)


def tensor_signal(bvals, bvecs, axis, evals=(1.7e-3, 0.2e-3, 0.2e-3)):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    other = np.cross(axis, [0.0, 0.0, 1.0])
    other /= np.linalg.norm(other)
    third = np.cross(axis, other)
    r = np.stack([axis, other, third], axis=1)
    d = r @ np.diag(evals) @ r.T
    return np.exp(-bvals * np.einsum("ij,jk,ik->i", bvecs, d, bvecs))


@pytest.mark.parametrize("axis", [(1.0, 2.0, 0.5), (-0.3, 0.4, 0.8), (0.9, -0.1, -0.3)])
def test_odf_of_a_single_tensor_peaks_on_its_axis(axis):
    order, zeta = 6, 700.0
    bvals, bvecs = multi_shell_table(np.arange(500.0, 4001.0, 500.0), 40)
    y = tensor_signal(bvals, bvecs, axis)
    a = reference_design(order, zeta, bvals, bvecs, tau=TAU)
    ata = a.T @ a
    coef = np.linalg.solve(ata + 1e-8 * np.trace(ata) / len(ata) * np.eye(len(ata)), a.T @ y)
    # A radial order 6 basis represents an anisotropic Gaussian only to about 1e-2.
    fitted = v.shore_predict(coef.astype(np.float32).reshape(1, 1, 1, -1), order, zeta, bvals, bvecs,
                             big_delta=BIG_DELTA, small_delta=SMALL_DELTA)[0, 0, 0]
    assert np.abs(fitted - y).max() < 3e-2
    sh = v.shore_odf_sh(coef.astype(np.float32).reshape(1, 1, 1, -1), order, zeta, 6)[0, 0, 0]
    dirs = fibonacci_sphere(40000)
    odf = tournier_matrix(6, dirs) @ sh
    peak = dirs[np.argmax(odf)]
    u = np.asarray(axis) / np.linalg.norm(axis)
    angle = math.degrees(math.acos(min(1.0, abs(float(peak @ u)))))
    assert angle < 3.0
    # The perpendicular plane is a minimum region: much lower than the peak.
    assert odf.max() > 2 * np.median(odf)


# --- threads ---------------------------------------------------------------------------------------

def test_same_bytes_for_any_thread_count():
    rng = np.random.default_rng(7)
    c = rng.normal(size=(9, 5, 4, 145)).astype(np.float32)
    c[2, 1] = 0.0
    bvals, bvecs = multi_shell_table([1000.0, 2000.0, 3000.0], 20)
    mask = rng.random((9, 5, 4)) > 0.3
    runs = [(v.shore_predict(c, 8, 700.0, bvals, bvecs, n_threads=n).tobytes(),
             v.shore_odf_sh(c, 8, 700.0, 8, mask, n_threads=n).tobytes()) for n in (1, 2, None, 0)]
    assert all(r == runs[0] for r in runs[1:])

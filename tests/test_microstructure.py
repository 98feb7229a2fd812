"""Propagator scalars: shore_microstructure (RTOP, RTAP, RTPP, MSD, QIV, NG)."""

import math

import numpy as np
import pytest

import _vistrel as v
from conftest import call_error, signature_oracle
from test_shore_basis import BIG_DELTA, SMALL_DELTA, multi_shell_table, tensor_signal

NAMES = ["rtop", "rtap", "rtpp", "msd", "qiv", "ng"]
SIGNATURE = ('(coefficients, radial_order, zeta, mask, directions=None, *, units="um", outlier_factor=..., '
             "n_threads=None)")
DOC = ("RTOP, RTAP, RTPP, MSD, QIV and NG maps (zero outside `mask`; NaN where a\nvoxel's fit was rejected as an "
       "outlier). RTAP/RTPP need `directions`\n`(X,Y,Z,3)` in the coefficients' frame; without them they are NaN.")


def rotation(axis):
    """Columns: the unit axis and two unit vectors perpendicular to it (as tensor_signal builds them)."""
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    other = np.cross(axis, [0.0, 0.0, 1.0])
    other /= np.linalg.norm(other)
    return np.stack([axis, other, np.cross(axis, other)], axis=1)


ISO = ((1.0, 0.0, 0.3), (0.8e-3, 0.8e-3, 0.8e-3))
ANISO = ((1.0, 2.0, 0.5), (1.2e-3, 0.6e-3, 0.5e-3))


@pytest.fixture(scope="module")
def tensor_fit():
    """Noise-free L2 fits (radial order 6) of two Gaussian tensors on a dense three-shell table."""
    bvals, bvecs = multi_shell_table([1000.0, 2000.0, 3000.0], 120)
    data = np.zeros((3, 1, 1, len(bvals)), np.float32)
    directions = np.zeros((3, 1, 1, 3), np.float32)
    for i, (axis, evals) in enumerate((ISO, ANISO)):
        data[i, 0, 0] = 1000.0 * tensor_signal(bvals, bvecs, axis, evals)
        directions[i, 0, 0] = rotation(axis)[:, 0]
    # A third, non-Gaussian voxel: two crossing fibres.
    data[2, 0, 0] = 500.0 * (tensor_signal(bvals, bvecs, ANISO[0], ANISO[1])
                             + tensor_signal(bvals, bvecs, (0.5, -1.0, 1.5), ANISO[1]))
    directions[2, 0, 0] = (0.3, -0.5, 0.8)
    fit = v.shore_fit(data, bvals, bvecs, np.ones((3, 1, 1), bool), regularization="l2", big_delta=BIG_DELTA,
                      small_delta=SMALL_DELTA)
    return fit["coefficients"], fit["sidecar"]["tau_seconds"], directions


def gaussian_truth(evals, tau):
    """The Gaussian propagator's scalars in millimetres."""
    l1, l2, l3 = evals
    return {"rtop": (4 * math.pi * tau) ** -1.5 / math.sqrt(l1 * l2 * l3),
            "rtap": 1.0 / (4 * math.pi * tau * math.sqrt(l2 * l3)),
            "rtpp": (4 * math.pi * tau * l1) ** -0.5,
            "msd": 2 * tau * (l1 + l2 + l3)}


# --- signature and argument handling ------------------------------------------------------------

def test_doc_signature_and_registration_row():
    assert v.shore_microstructure.__text_signature__ == SIGNATURE
    assert v.shore_microstructure.__doc__ == DOC
    names = list(v.__dict__)
    assert names.index("shore_predict") + 1 == names.index("shore_microstructure")
    assert names.index("shore_microstructure") < names.index("response_from_text")


@pytest.mark.parametrize("args,kwargs", [
    ((), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5, 6), {}), ((1, 2, 3, 4), {"unit": "um"}),
    ((1, 2, 3, 4, 5), {"directions": 1}), ((1, 2, 3), {"coefficients": 1}),
])
def test_argument_errors_match_python(args, kwargs):
    expected = call_error(signature_oracle(v.shore_microstructure), args, kwargs)
    assert expected is not None
    assert call_error(v.shore_microstructure, args, kwargs) == expected


def test_conversion_errors():
    c, m = np.zeros((1, 1, 1, 72), np.float32), np.ones((1, 1, 1), bool)
    cases = [
        (TypeError, "argument 'coefficients'", (c.astype(np.float64), 6, 700.0, m), {}),
        (TypeError, "argument 'coefficients'", (c[0], 6, 700.0, m), {}),
        (TypeError, "argument 'radial_order'", (c, 6.0, 700.0, m), {}),
        (OverflowError, None, (c, -6, 700.0, m), {}),
        (TypeError, "argument 'zeta'", (c, 6, "700", m), {}),
        (TypeError, "argument 'mask'", (c, 6, 700.0, m.astype(np.uint8)), {}),
        (TypeError, "argument 'directions'", (c, 6, 700.0, m, np.zeros((1, 1, 1, 3))), {}),
        (TypeError, "argument 'directions'", (c, 6, 700.0, m, np.zeros((1, 1, 3), np.float32)), {}),
        (TypeError, "argument 'units'", (c, 6, 700.0, m), {"units": b"um"}),
        (TypeError, "argument 'outlier_factor'", (c, 6, 700.0, m), {"outlier_factor": "10"}),
        (TypeError, "argument 'n_threads'", (c, 6, 700.0, m), {"n_threads": 2.0}),
        (OverflowError, None, (c, 6, 700.0, m), {"n_threads": -1}),
    ]
    for exc, text, args, kwargs in cases:
        with pytest.raises(exc, match=text):
            v.shore_microstructure(*args, **kwargs)


def test_value_errors_in_order():
    c = np.zeros((2, 3, 4, 20), np.float32)
    bad_mask, mask = np.ones((2, 3, 5), bool), np.ones((2, 3, 4), bool)
    bad_dirs = np.zeros((2, 3, 4, 2), np.float32)
    cases = [
        ((c, 6, 700.0, bad_mask, bad_dirs), {"units": "cm"}, "mask does not match the coefficient grid"),
        ((c, 6, 700.0, mask, bad_dirs), {"units": "cm"},
         "coefficients have shape [2, 3, 4, 20] but a radial-order-6 SHORE basis needs at least [2, 3, 4, 72]"),
        ((c, 2, 700.0, mask, bad_dirs), {"units": "cm"},
         "directions have shape [2, 3, 4, 2] but the coefficient grid needs [2, 3, 4, 3]"),
        ((c, 2, 700.0, mask, np.zeros((2, 3, 3, 3), np.float32)), {},
         "directions have shape [2, 3, 3, 3] but the coefficient grid needs [2, 3, 4, 3]"),
        ((c, 2, 700.0, mask), {"units": "cm"}, "units must be 'um' or 'mm', got \"cm\""),
        ((c, 2, 700.0, mask), {"units": 'a"b\\'}, "units must be 'um' or 'mm', got \"a\\\"b\\\\\""),
        ((c, 2, 700.0, mask), {"units": "UM"}, "units must be 'um' or 'mm', got \"UM\""),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            v.shore_microstructure(*args, **kwargs)
        assert str(e.value) == message
    # The channel count is checked before a basis is built, even for the largest order.
    with pytest.raises(ValueError, match="^coefficients have shape .* SHORE basis needs at least"):
        v.shore_microstructure(c, 2**32 - 1, 700.0, mask)


# --- closed forms --------------------------------------------------------------------------------

@pytest.mark.parametrize("units,scale", [("mm", {"rtop": 1.0, "rtap": 1.0, "rtpp": 1.0, "msd": 1.0}),
                                         ("um", {"rtop": 1e-9, "rtap": 1e-6, "rtpp": 1e-3, "msd": 1e6})])
def test_gaussian_tensor_closed_forms(tensor_fit, units, scale):
    coefficients, tau, directions = tensor_fit
    maps = v.shore_microstructure(coefficients, 6, 700.0, np.ones((3, 1, 1), bool), directions, units=units)
    # The isotropic Gaussian is nearly the basis' own ground function; an anisotropic one is represented
    # to a few percent at radial order 6 (the quadrature test below shows the formulas themselves agree
    # with the fitted signal to 1e-4).
    for i, ((_, evals), rtol) in enumerate(((ISO, 1e-3), (ANISO, 0.04))):
        truth = gaussian_truth(evals, tau)
        for name, value in truth.items():
            np.testing.assert_allclose(maps[name][i, 0, 0], value * scale[name], rtol=rtol, err_msg=f"{i} {name}")
    assert np.isfinite(maps["qiv"]).all() and (maps["qiv"] > 0).all()
    assert 0 <= maps["ng"][0, 0, 0] < 0.05 < maps["ng"][1, 0, 0] < 1


def test_single_gaussian_basis_function():
    """Only c(0,0,0): E(q) = exp(-q^2 / (2 zeta)), a Gaussian propagator of variance 1/(4 pi^2 zeta) per axis."""
    for zeta in (700.0, 350.0):
        c = np.zeros((1, 1, 1, 72), np.float32)
        c[0, 0, 0, 0] = 3.0
        maps = v.shore_microstructure(c, 6, zeta, np.ones((1, 1, 1), bool), np.array([[[[0.2, 0.9, -0.4]]]], np.float32),
                                      units="mm", outlier_factor=None)
        truth = {"rtop": (2 * math.pi * zeta) ** 1.5, "rtap": 2 * math.pi * zeta, "rtpp": math.sqrt(2 * math.pi * zeta),
                 "msd": 3.0 / (4 * math.pi**2 * zeta), "qiv": 1.0 / (3 * zeta * (2 * math.pi * zeta) ** 1.5), "ng": 0.0}
        for name, value in truth.items():
            np.testing.assert_allclose(maps[name][0, 0, 0], value, rtol=2e-6, err_msg=name)


def test_scalars_are_integrals_of_the_predicted_signal(tensor_fit):
    """RTOP, QIV, RTAP and RTPP by quadrature of shore_predict over q-space, its planes and lines."""
    coefficients, _, directions = tensor_fit
    maps = v.shore_microstructure(coefficients, 6, 700.0, np.ones((3, 1, 1), bool), directions, units="mm",
                                  outlier_factor=None)
    # Gauss-Legendre in |q| (mm^-1); a long diffusion time maps every q > 0.12 mm^-1 above the b=0
    # threshold of shore_predict.
    big_delta = 100.0
    nodes, weights = np.polynomial.legendre.leggauss(120)
    q = 0.5 * (nodes + 1.0) * 250.0
    wq = 0.5 * weights * 250.0

    def predict(points):
        """E(q) / E(0) of every voxel at the given q-space points (M, 3)."""
        r = np.linalg.norm(points, axis=1)
        bvecs = points / np.where(r > 0, r, 1.0)[:, None]
        out = v.shore_predict(coefficients, 6, 700.0, np.concatenate([[0.0], 4 * math.pi**2 * big_delta * r**2]),
                              np.concatenate([[[0.0, 0.0, 1.0]], bvecs]), big_delta=big_delta, small_delta=0.0)
        e = out[:, 0, 0].astype(np.float64)
        return e[:, 1:] / e[:, :1]

    # Product rule on the sphere (Gauss-Legendre in cos(theta), uniform in phi), exact for the degrees
    # of the basis.
    ct, wt = np.polynomial.legendre.leggauss(10)
    phi = np.arange(16) * (2 * math.pi / 16)
    st = np.sqrt(1 - ct**2)
    dirs = np.stack([np.outer(st, np.cos(phi)), np.outer(st, np.sin(phi)), np.outer(ct, np.ones(16))], -1).reshape(-1, 3)
    wdir = np.repeat(wt, 16) / (2 * 16)  # sums to 1: the mean over the sphere
    sphere = predict((q[:, None, None] * dirs[None]).reshape(-1, 3)).reshape(3, len(q), len(dirs)) @ wdir
    rtop = 4 * math.pi * np.sum(wq * q**2 * sphere, axis=1)
    qiv = 1.0 / (4 * math.pi * np.sum(wq * q**4 * sphere, axis=1))
    for i in range(3):
        np.testing.assert_allclose(maps["rtop"][i, 0, 0], rtop[i], rtol=1e-4)
        np.testing.assert_allclose(maps["qiv"][i, 0, 0], qiv[i], rtol=1e-4)
        u = directions[i, 0, 0].astype(np.float64)
        u /= np.linalg.norm(u)
        a = np.cross(u, [0.3, 0.2, 0.9])
        a /= np.linalg.norm(a)
        b = np.cross(u, a)
        line = predict(q[:, None] * u[None])[i]
        np.testing.assert_allclose(maps["rtpp"][i, 0, 0], 2 * np.sum(wq * line), rtol=1e-4)
        phi = np.arange(32) * (2 * math.pi / 32)
        ring = np.cos(phi)[:, None] * a + np.sin(phi)[:, None] * b
        plane = predict((q[:, None, None] * ring[None]).reshape(-1, 3))[i].reshape(len(q), len(phi)).mean(axis=1)
        np.testing.assert_allclose(maps["rtap"][i, 0, 0], 2 * math.pi * np.sum(wq * q * plane), rtol=1e-4)


# --- edge cases ----------------------------------------------------------------------------------

def test_edge_voxels(tensor_fit):
    coefficients, _, directions = tensor_fit
    c = np.zeros((3, 2, 1, 80), np.float32)  # extra channels beyond K are ignored
    c[:2, 0, 0, :72] = coefficients[:2, 0, 0]
    c[:2, 0, 0, 72:] = 123.0
    c[2, 1, 0, 0] = 5.0  # only the (0, 0, 0) coefficient
    mask = np.ones((3, 2, 1), bool)
    mask[1, 1, 0] = False
    d = np.zeros((3, 2, 1, 3), np.float32)
    d[:2, 0] = directions[:2, 0]
    d[2, 1, 0] = (0.0, 1.0, 0.0)
    before = (c.copy(), mask.copy(), d.copy())
    maps = v.shore_microstructure(c, 6, 700.0, mask, d, outlier_factor=None)
    for name in NAMES:
        m = maps[name]
        assert m.dtype == np.float32 and m.shape == (3, 2, 1)
        assert m[1, 1, 0] == 0.0  # outside the mask
        assert np.isnan(m[0, 1, 0]) and np.isnan(m[2, 0, 0])  # all-zero coefficients: every scalar NaN
        assert np.isfinite(m[:2, 0, 0]).all() and np.isfinite(m[2, 1, 0])
    assert maps["ng"][2, 1, 0] == 0.0
    reference = v.shore_microstructure(c[..., :72].copy(), 6, 700.0, mask, d, outlier_factor=None)
    for name in NAMES:
        np.testing.assert_array_equal(maps[name], reference[name])
    for a, b in zip(before, (c, mask, d)):
        np.testing.assert_array_equal(a, b)

    # Degenerate directions make RTAP/RTPP NaN for their voxel only; the others keep their values.
    for bad in ((0.0, 0.0, 0.0), (np.nan, 1.0, 0.0), (np.inf, 0.0, 0.0)):
        d2 = d.copy()
        d2[1, 0, 0] = bad
        m2 = v.shore_microstructure(c, 6, 700.0, mask, d2, outlier_factor=None)
        for name in ("rtap", "rtpp"):
            assert np.isnan(m2[name][1, 0, 0])
            assert m2[name][0, 0, 0] == maps[name][0, 0, 0]
        for name in ("rtop", "msd", "qiv", "ng"):
            np.testing.assert_array_equal(m2[name], maps[name])
    # A direction's length does not matter.
    d3 = d.copy()
    d3[:2, 0] *= 7.5
    m3 = v.shore_microstructure(c, 6, 700.0, mask, d3, outlier_factor=None)
    np.testing.assert_allclose(m3["rtap"][:2, 0], maps["rtap"][:2, 0], rtol=1e-6)

    # Without directions RTAP and RTPP are NaN in every mask voxel.
    nodir = v.shore_microstructure(c, 6, 700.0, mask)
    assert np.isnan(nodir["rtap"][mask]).all() and np.isnan(nodir["rtpp"][mask]).all()
    assert (nodir["rtap"][~mask] == 0).all()


def test_units_scale_every_map(tensor_fit):
    coefficients, _, directions = tensor_fit
    mask = np.ones((3, 1, 1), bool)
    um = v.shore_microstructure(coefficients, 6, 700.0, mask, directions)
    mm = v.shore_microstructure(coefficients, 6, 700.0, mask, directions, units="mm")
    for name, factor in zip(NAMES, (1e-9, 1e-6, 1e-3, 1e6, 1e15, 1.0)):
        np.testing.assert_array_equal(um[name], mm[name] * np.float32(factor))


def outlier_volume(n=100, seed=4):
    """n voxels of (c000, c100) pairs whose RTOP spreads; two have a near-zero E(0) (huge RTOP)."""
    rng = np.random.default_rng(seed)
    c = np.zeros((n, 1, 1, 8), np.float32)
    c[:, 0, 0, 0] = 1.0
    c[:, 0, 0, 1] = rng.uniform(-0.3, 0.3, n)
    # E(0) is proportional to c000 * k0 + c100 * k1 * 1.5; choose c100 to nearly cancel it.
    e0 = v.shore_predict(np.eye(8, dtype=np.float32)[:2].reshape(2, 1, 1, 8), 2, 700.0, np.array([0.0]),
                         np.array([[0.0, 0.0, 1.0]]))[:, 0, 0, 0].astype(np.float64)
    c[7, 0, 0, 1] = np.float32(-e0[0] / e0[1] * 0.999)
    c[42, 0, 0, 1] = np.float32(-e0[0] / e0[1] * 0.99999)
    return c


def percentile_index(n, q):
    r = math.floor(q * (n - 1) + 0.5)  # halves away from zero (q * (n - 1) >= 0)
    return min(r, n - 1)


@pytest.mark.parametrize("factor", [..., 10.0, 3.0, 1.0])
def test_outlier_threshold_at_index_98_of_100(factor):
    c = outlier_volume()
    mask = np.ones(c.shape[:3], bool)
    raw = v.shore_microstructure(c, 2, 700.0, mask, outlier_factor=None)
    kwargs = {} if factor is ... else {"outlier_factor": factor}
    got = v.shore_microstructure(c, 2, 700.0, mask, **kwargs)
    f = np.float32(10.0 if factor is ... else factor)
    assert np.isfinite(raw["rtop"]).all() and percentile_index(100, 0.99) == 98
    for name in NAMES:
        values = raw[name][:, 0, 0]
        finite = np.sort(values[np.isfinite(values)])
        if len(finite) == 0:
            assert np.isnan(got[name]).all()
            continue
        threshold = finite[percentile_index(len(finite), 0.99)] * f
        expected = np.where(np.isfinite(values) & (values > threshold), np.float32(np.nan), values)
        np.testing.assert_array_equal(got[name][:, 0, 0], expected, err_msg=name)
    # Of the two voxels with a vanishing E(0), the larger RTOP lies above ten times the other one.
    rejected = list(np.flatnonzero(np.isnan(got["rtop"][:, 0, 0])))
    assert rejected == [42]


def test_huge_and_odd_factors_reject_nothing():
    c = outlier_volume()
    mask = np.ones(c.shape[:3], bool)
    raw = v.shore_microstructure(c, 2, 700.0, mask, outlier_factor=None)
    for factor in (1e300, float("inf"), float("nan")):
        got = v.shore_microstructure(c, 2, 700.0, mask, outlier_factor=factor)
        for name in NAMES:
            np.testing.assert_array_equal(got[name], raw[name])


def test_same_bytes_for_any_thread_count(tensor_fit):
    rng = np.random.default_rng(9)
    coefficients, _, _ = tensor_fit
    c = (coefficients[rng.integers(0, 3, size=(9, 5, 4))][:, :, :, 0, 0]
         * rng.uniform(0.5, 1.5, size=(9, 5, 4, 72))).astype(np.float32)
    d = rng.normal(size=(9, 5, 4, 3)).astype(np.float32)
    mask = rng.random((9, 5, 4)) > 0.2
    runs = []
    for n in (1, 2, None, 0):
        r = v.shore_microstructure(c, 6, 700.0, mask, d, n_threads=n)
        runs.append(b"".join(r[k].tobytes() for k in NAMES))
        assert list(r) == NAMES
    assert runs[0] == runs[1] == runs[2] == runs[3]

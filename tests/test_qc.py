"""Model-free quality control: slice outliers, volume-pair measures, the report and its columns."""

import inspect
import math

import numpy as np
import pytest
from scipy.ndimage import gaussian_filter1d

import _vistrel as v
from conftest import call_error, signature_oracle

DOCS = {
    "qc_assess": "qc_assess(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, slice_axis=2, min_slice_voxels=100, "
    "slice_smoothing_sigma=2.0, slice_threshold=2.5, n_threads=None)\n--\n\nModel-free QC report as a dict, plus the "
    "per-(volume, slice) outlier\narrays under `outlier_flags` / `outlier_ratio`.",
    "qc_neighboring_dwi_correlation": "qc_neighboring_dwi_correlation(data, bvals, bvecs, mask=None, *, "
    "b0_threshold=50.0, n_threads=None)\n--\n\n",
    "qc_dwi_contrast_ratio": "qc_dwi_contrast_ratio(data, bvals, bvecs, mask=None, *, b0_threshold=50.0, "
    "n_threads=None)\n--\n\n",
    "qc_outlier_slices": "qc_outlier_slices(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, "
    "threshold=2.5, n_threads=None)\n--\n\n`(flags, ratio)`, both `(n_volumes, n_slices)`.",
    "qc_columns": "qc_columns()\n--\n\nThe QC table's columns: list of dicts with `name`, `LongName`,\n`Description`, "
    "and `Units` where applicable.",
    "qc_neighbor_pairs": "qc_neighbor_pairs(bvals, bvecs, *, b0_threshold=50.0)\n--\n\n`(volume, neighbor)` pairs "
    "used by NDC.",
    "qc_contrast_pairs": "qc_contrast_pairs(bvals, bvecs, *, b0_threshold=50.0)\n--\n\n`(volume, contrast volume)` "
    "pairs used by the contrast ratio.",
}

REPORT_KEYS = ["dimensions", "dwi_contrast_ratio", "dwi_contrast_ratio_masked", "mask_voxels", "max_b",
               "n_b0_volumes", "n_dwi_volumes", "n_volumes", "ndc", "ndc_masked", "options", "outlier_slices",
               "warnings", "outlier_flags", "outlier_ratio"]


# ---- independent references (NumPy / SciPy) ------------------------------------------------------------

def ref_outliers(data, mask=None, axis=2, min_voxels=100, sigma=2.0, threshold=2.5):
    """Slice scores with SciPy's Gaussian filter (mirror mode, radius int(4 sigma + 0.5))."""
    X, Y, Z, V = data.shape
    S = data.shape[axis]
    m = np.ones((X, Y, Z), bool) if mask is None else mask
    ratio = np.full((V, S), np.nan)
    counts = np.moveaxis(m, axis, 0).reshape(S, -1).sum(axis=1)
    scored = [s for s in range(1, S - 1) if counts[s] >= min_voxels]
    for vol in range(V):
        img = data[..., vol].astype(np.float32)
        if sigma > 0:
            for ax in sorted({0, 1, 2} - {axis}):
                img = gaussian_filter1d(img, sigma, axis=ax, mode="reflect", truncate=4.0)
        img = np.moveaxis(img.astype(np.float64), axis, 0)
        mm = np.moveaxis(m, axis, 0)
        for s in scored:
            lo, mid, hi = img[s - 1][mm[s]], img[s][mm[s]], img[s + 1][mm[s]]
            d = np.abs(mid - (lo + hi) * 0.5).sum()
            g = (np.abs(hi - lo) * 0.5).sum()
            ratio[vol, s] = d / g if g > 0 else np.nan
    with np.errstate(invalid="ignore"):
        return ratio > threshold, ratio


def ref_corr(data, mask, a, b):
    m = np.ones(data.shape[:3], bool) if mask is None else mask
    x, y = data[..., a][m].astype(np.float64), data[..., b][m].astype(np.float64)
    if x.size == 0:
        return math.nan
    dx, dy = x - x.mean(), y - y.mean()
    with np.errstate(invalid="ignore", divide="ignore"):
        return float((dx * dy).sum() / np.sqrt((dx * dx).sum() * (dy * dy).sum()))


def ref_pairs(bvals, bvecs, thr, contrast):
    """Brute-force pairing over q = sqrt(b) g."""
    q = np.sqrt(np.maximum(bvals, 0))[:, None] * bvecs
    dw = [i for i in range(len(bvals)) if bvals[i] > thr]
    out = []
    for i in dw:
        best = None
        for j in dw:
            if j == i:
                continue
            if contrast:
                m = np.linalg.norm(q[i])
                p = q[j] - (q[i] @ q[j]) / (m * m) * q[i]
                c = np.linalg.norm(p)
                if c <= max(m, 1.0) * 1e-8:
                    continue
                d = np.linalg.norm(q[j] - (m / c) * p)
            else:
                d = min(np.linalg.norm(q[i] - q[j]), np.linalg.norm(q[i] + q[j]))
            if best is None or d < best[1]:
                best = (j, d)
        if best is not None:
            out.append((i, best[0]))
    return out


# ---- fixtures ----------------------------------------------------------------------------------------

def hadamard_rows():
    """Seven mutually orthogonal zero-sum +-1 vectors of length 8."""
    h = np.array([[1]])
    for _ in range(3):
        h = np.block([[h, h], [h, -h]])
    return h[1:].astype(np.float64)


def exact_series(coeffs, directions):
    """A b=0 volume plus one volume per coefficient row, over 8 voxels; every volume's mean is 1000
    and its deviations are integer combinations of orthogonal vectors, so every sum is exact."""
    h = hadamard_rows()
    vols = [np.full(8, 1000.0)] + [1000.0 + np.asarray(c, float) @ h for c in coeffs]
    data = np.stack(vols, axis=1).reshape(2, 2, 2, -1).astype(np.float32)
    bvals = np.array([0.0] + [1000.0] * len(coeffs))
    bvecs = np.array([[0.0, 0.0, 0.0]] + list(directions), dtype=np.float64)
    return data, bvals, bvecs


@pytest.fixture(scope="module")
def noisy():
    rng = np.random.default_rng(7)
    n = 14
    bvals = np.array([0.0, 1000, 1000, 50, 2000, 1000, 0, 2000, 1000, 3000, 1000, 2000, 1000, 3000])
    g = rng.normal(size=(n, 3))
    g /= np.linalg.norm(g, axis=1, keepdims=True)
    g[bvals == 0] = 0
    base = rng.uniform(500, 1500, size=(9, 8, 7, 1))
    data = (base * np.exp(-bvals * 1e-3 * rng.uniform(0.5, 1.5, size=(1, 1, 1, n)))
            + rng.normal(0, 30, size=(9, 8, 7, n))).astype(np.float32)
    mask = rng.random((9, 8, 7)) > 0.35
    return data, bvals, g, mask


# ---- module table, doc strings, argument parsing --------------------------------------------------------

def test_functions_registered_in_table_order_with_exact_docs():
    names = [n for n in vars(v) if not n.startswith("_")]
    qc = [n for n in names if n.startswith("qc_") and n != "qc_fixel_coherence"]
    assert qc == ["qc_assess", "qc_neighboring_dwi_correlation", "qc_dwi_contrast_ratio", "qc_outlier_slices",
                  "qc_columns", "qc_neighbor_pairs", "qc_contrast_pairs"]
    assert names.index("version") < names.index("qc_assess")
    assert names.index("qc_contrast_pairs") < names.index("b0_mask")
    for name, doc in DOCS.items():
        # The interpreter splits the doc string into the text signature and the description.
        fn = getattr(v, name)
        head, body = doc.split("\n--\n\n")
        assert name + fn.__text_signature__ == head
        assert fn.__doc__ == (body or None)
        assert name + str(inspect.signature(fn)) == head


BAD_CALLS = [
    ("qc_assess", (), {}),
    ("qc_assess", (1,), {}),
    ("qc_assess", (1, 2, 3, 4, 5), {}),
    ("qc_assess", (1, 2, 3), {"bogus": 1}),
    ("qc_assess", (1, 2, 3), {"data": 1}),
    ("qc_assess", (1, 2), {"slice_axis": 1}),
    ("qc_neighboring_dwi_correlation", (1,), {"bvecs": 2}),
    ("qc_neighboring_dwi_correlation", (1, 2, 3, 4, 5, 6), {}),
    ("qc_dwi_contrast_ratio", (1, 2, 3), {"mask": None, "n_thread": 1}),
    ("qc_dwi_contrast_ratio", (1, 2, 3, None), {"mask": None}),
    ("qc_outlier_slices", (), {"axis": 1}),
    ("qc_outlier_slices", (1, None, 2), {}),
    ("qc_outlier_slices", (1,), {"mask": None, "data": 2}),
    ("qc_neighbor_pairs", (1,), {}),
    ("qc_neighbor_pairs", (1, 2, 50.0), {}),
    ("qc_contrast_pairs", (), {"b0_threshold": 1.0}),
    ("qc_contrast_pairs", (1, 2), {"b0": 1.0}),
]


@pytest.mark.parametrize("name,args,kwargs", BAD_CALLS)
def test_argument_errors_match_the_interpreter(name, args, kwargs):
    fn = getattr(v, name)
    expected = call_error(signature_oracle(fn), args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == expected


def test_conversion_errors(noisy):
    data, bvals, bvecs, mask = noisy
    with pytest.raises(TypeError, match="^argument 'data': "):
        v.qc_assess(data.astype(np.float64), bvals, bvecs)
    with pytest.raises(TypeError, match="^argument 'mask': "):
        v.qc_outlier_slices(data, mask.astype(np.uint8))
    with pytest.raises(TypeError, match="^argument 'mask': "):
        v.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask[..., None])
    with pytest.raises(TypeError, match="^argument 'bvecs': "):
        v.qc_neighbor_pairs(bvals, bvecs.astype(np.float32))
    with pytest.raises(TypeError, match="^argument 'axis': "):
        v.qc_outlier_slices(data, axis=2.0)
    with pytest.raises(TypeError, match="^argument 'slice_smoothing_sigma': "):
        v.qc_assess(data, bvals, bvecs, slice_smoothing_sigma="2")
    with pytest.raises(OverflowError):
        v.qc_outlier_slices(data, n_threads=-1)
    with pytest.raises(OverflowError):
        v.qc_assess(data, bvals, bvecs, min_slice_voxels=-5)
    with pytest.raises(TypeError):
        v.qc_columns(1)
    with pytest.raises(TypeError):
        v.qc_columns(x=1)


# ---- slice outliers -------------------------------------------------------------------------------------

def ramp_series(shape=(12, 11, 9), scaled_slice=4):
    """Volume 0: value 1000 + s in slice s, with slice `scaled_slice` scaled by 0.1. Volume 1: constant
    along the slice axis with the same slice scaled. Volume 2: falling linearly along the slice axis."""
    X, Y, Z = shape
    s = np.arange(Z, dtype=np.float32)
    data = np.empty(shape + (3,), np.float32)
    data[..., 0] = 1000 + s
    data[..., 1] = 700.0
    data[..., 2] = 900 - 7 * s
    data[:, :, scaled_slice, 0] *= np.float32(0.1)
    data[:, :, scaled_slice, 1] *= np.float32(0.1)
    return data


def test_scaled_slice_scores_and_flags():
    data = ramp_series()
    a = 1000 + 4
    flags, ratio = v.qc_outlier_slices(data, smoothing_sigma=0.0)
    assert flags.dtype == np.bool_ and ratio.dtype == np.float64 and ratio.shape == (3, 9)
    # Closed forms (per voxel: G = 1 at the scaled slice, 0.45 a -+ 1 at its neighbours).
    expected = np.array([np.nan, 0, 0, 0.45 * a / (0.45 * a - 1), 0.9 * a, 0.45 * a / (0.45 * a + 1), 0, 0, np.nan])
    np.testing.assert_allclose(ratio[0], expected, rtol=1e-6, atol=1e-9)
    # Constant along the axis: G = 0 at the scaled slice and away from it; its neighbours score 1.
    np.testing.assert_array_equal(ratio[1], [np.nan, np.nan, np.nan, 1, np.nan, 1, np.nan, np.nan, np.nan])
    np.testing.assert_array_equal(ratio[2, 1:-1], 0.0)   # linear fall: D = 0
    assert np.isnan(ratio[:, [0, 8]]).all()
    assert np.argwhere(flags).tolist() == [[0, 4]]
    # The default in-plane smoothing leaves planes that are constant in-plane (nearly) unchanged.
    flags2, ratio2 = v.qc_outlier_slices(data)
    np.testing.assert_allclose(ratio2[0], expected, rtol=1e-4, atol=1e-6)
    assert np.argwhere(flags2).tolist() == [[0, 4]]
    rep = v.qc_assess(data, np.array([0.0, 1000, 1000]), np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0.0]]))
    assert rep["outlier_slices"]["flagged"] == [[0, 4]]
    np.testing.assert_array_equal(rep["outlier_flags"], flags2)
    np.testing.assert_array_equal(rep["outlier_ratio"], ratio2)


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("sigma", [0.0, 0.7, 2.0])
def test_outliers_match_scipy_reference(noisy, axis, sigma):
    data, _, _, mask = noisy
    flags, ratio = v.qc_outlier_slices(data, mask, axis=axis, min_voxels=5, smoothing_sigma=sigma, threshold=1.0)
    rflags, rratio = ref_outliers(data, mask, axis=axis, min_voxels=5, sigma=sigma, threshold=1.0)
    assert ratio.shape == (data.shape[3], data.shape[axis])
    np.testing.assert_array_equal(np.isnan(ratio), np.isnan(rratio))
    assert np.isfinite(ratio).sum() > 0
    np.testing.assert_allclose(ratio, rratio, rtol=1e-12 if sigma == 0 else 2e-5)
    close = np.abs(rratio - 1.0) < 1e-4
    np.testing.assert_array_equal(flags[~close], rflags[~close])


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_outliers_with_a_compact_mask_match_scipy_reference(axis):
    # A mask covering a small corner region: only part of each volume matters for the scores, the
    # smoothing still sees the whole plane.
    rng = np.random.default_rng(5)
    data = rng.normal(500, 80, size=(16, 17, 18, 9)).astype(np.float32)
    mask = np.zeros(data.shape[:3], bool)
    mask[1:6, 12:17, 2:7] = True
    mask[3, 14, 10] = True
    _, rratio = ref_outliers(data, mask, axis=axis, min_voxels=1, sigma=1.7)
    _, ratio = v.qc_outlier_slices(data, mask, axis=axis, min_voxels=1, smoothing_sigma=1.7)
    np.testing.assert_array_equal(np.isnan(ratio), np.isnan(rratio))
    assert np.isfinite(ratio).sum() >= 4 * 9
    np.testing.assert_allclose(ratio, rratio, rtol=2e-5)


def test_outliers_match_scipy_reference_on_a_longer_series():
    # Lines longer than 8 voxels and groups of more than 8 volumes, in C order and through a view.
    rng = np.random.default_rng(11)
    data = rng.normal(1000, 100, size=(10, 9, 19, 37)).astype(np.float32)
    data[:, :, 7, 20] *= 0.2
    mask = rng.random(data.shape[:3]) > 0.2
    rflags, rratio = ref_outliers(data, mask, min_voxels=10)
    flags, ratio = v.qc_outlier_slices(data, mask, min_voxels=10)
    np.testing.assert_array_equal(np.isnan(ratio), np.isnan(rratio))
    np.testing.assert_allclose(ratio, rratio, rtol=2e-5)
    np.testing.assert_array_equal(flags, rflags)
    assert flags[20, 7] and ratio[20, 7] > 10
    # Volumes that are not adjacent in memory give the same bytes.
    spread = np.repeat(data, 2, axis=3)[..., ::2]
    assert spread.strides[3] == 8
    flags2, ratio2 = v.qc_outlier_slices(spread, mask, min_voxels=10)
    assert flags2.tobytes() == flags.tobytes() and ratio2.tobytes() == ratio.tobytes()


def test_outliers_edge_cases(noisy):
    data, _, _, mask = noisy
    # Fewer than three slices along the axis: nothing scored.
    flags, ratio = v.qc_outlier_slices(data[:, :, :2], min_voxels=0)
    assert flags.shape == ratio.shape == (data.shape[3], 2)
    assert not flags.any() and np.isnan(ratio).all()
    # A constant series: G = 0 everywhere.
    flags, ratio = v.qc_outlier_slices(np.full((6, 6, 5, 2), 3.0, np.float32), min_voxels=1)
    assert not flags.any() and np.isnan(ratio).all()
    # Fewer analysed voxels than min_voxels in every slice.
    flags, ratio = v.qc_outlier_slices(data, mask, min_voxels=57)
    assert mask.sum(axis=(0, 1)).max() < 57 and np.isnan(ratio).all() and not flags.any()
    # Neighbours outside the mask are read: a one-slice mask still scores that slice.
    one = np.zeros(mask.shape, bool)
    one[:, :, 3] = True
    _, ratio = v.qc_outlier_slices(data, one, min_voxels=1)
    assert np.isfinite(ratio[:, 3]).all() and np.isnan(np.delete(ratio, 3, axis=1)).all()
    # No volumes at all.
    flags, ratio = v.qc_outlier_slices(data[..., :0])
    assert flags.shape == ratio.shape == (0, data.shape[2])


def test_outlier_inputs_read_in_place_with_any_strides(noisy):
    data, _, _, mask = noisy
    expected = v.qc_outlier_slices(np.ascontiguousarray(data[::-1, :, ::2]), mask[::-1, :, ::2], min_voxels=3)
    got = v.qc_outlier_slices(data[::-1, :, ::2], mask[::-1, :, ::2], min_voxels=3)
    fortran = v.qc_outlier_slices(np.asfortranarray(data[::-1, :, ::2]), np.asfortranarray(mask[::-1, :, ::2]),
                                  min_voxels=3)
    for a, b in zip(expected, got):
        np.testing.assert_array_equal(a, b)
    for a, b in zip(expected, fortran):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kwargs,message", [
    ({"axis": 3}, "slice axis must be 0, 1 or 2, got 3"),
    ({"smoothing_sigma": -1.0}, "smoothing sigma must be \u2265 0, got -1"),
    ({"smoothing_sigma": -0.25}, "smoothing sigma must be \u2265 0, got -0.25"),
    ({"smoothing_sigma": float("nan")}, "smoothing sigma must be \u2265 0, got NaN"),
    ({"smoothing_sigma": float("inf")}, "smoothing sigma must be at most 16384, got inf"),
])
def test_outlier_option_errors(noisy, kwargs, message):
    data = noisy[0]
    with pytest.raises(ValueError) as e:
        v.qc_outlier_slices(data, **kwargs)
    assert str(e.value) == message
    renamed = {{"axis": "slice_axis", "smoothing_sigma": "slice_smoothing_sigma"}[k]: x for k, x in kwargs.items()}
    with pytest.raises(ValueError) as e:
        v.qc_assess(data, noisy[1], noisy[2], **renamed)
    assert str(e.value) == message


def test_mask_shape_errors_carry_the_dimension_prefix(noisy):
    data, bvals, bvecs, mask = noisy
    msg = "dimension mismatch: mask shape [9, 8, 6] does not match data spatial shape [9, 8, 7]"
    for call in (lambda: v.qc_outlier_slices(data, mask[:, :, :6]),
                 lambda: v.qc_neighboring_dwi_correlation(data, bvals, bvecs, mask[:, :, :6]),
                 lambda: v.qc_dwi_contrast_ratio(data, bvals, bvecs, mask[:, :, :6]),
                 lambda: v.qc_assess(data, bvals, bvecs, mask[:, :, :6])):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == msg
    for call in (lambda: v.qc_neighboring_dwi_correlation(data[..., :-1], bvals, bvecs),
                 lambda: v.qc_assess(data[..., :-1], bvals, bvecs)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "dimension mismatch: data has 13 volumes but the gradient table has 14"
    with pytest.raises(ValueError) as e:
        v.qc_assess(data, bvals, np.zeros((14, 4)))
    assert str(e.value) == "bvecs must have shape (N, 3), got [14, 4]"
    with pytest.raises(ValueError, match="^dimension mismatch: bvals \\(14\\) and bvecs \\(13\\)"):
        v.qc_neighbor_pairs(bvals, bvecs[:-1])


# ---- pairings -------------------------------------------------------------------------------------------

def test_pairing_examples():
    b = np.array([0.0, 1000, 1000, 1000])
    g = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [-0.99, 0.141, 0]])
    assert v.qc_neighbor_pairs(b, g) == [(1, 3), (2, 3), (3, 1)]
    assert v.qc_contrast_pairs(np.full(3, 1000.0), np.eye(3)) == [(0, 1), (1, 0), (2, 0)]
    # A b-value equal to the threshold is not diffusion-weighted.
    assert v.qc_neighbor_pairs(np.array([50.0, 1000, 1000]), np.eye(3)) == [(1, 2), (2, 1)]
    assert v.qc_neighbor_pairs(np.array([50.0, 1000, 1000]), np.eye(3), b0_threshold=49.0) == [(0, 1), (1, 0), (2, 0)]
    # A volume parallel to every other one has no contrast volume.
    g = np.array([[1, 0, 0], [-2, 0, 0], [1, 0, 0], [0, 1, 0.0]])
    assert v.qc_contrast_pairs(np.full(4, 1000.0), g) == [(0, 3), (1, 3), (2, 3), (3, 0)]
    g = np.array([[1, 0, 0], [-1, 0, 0], [2, 0, 0.0]])
    assert v.qc_contrast_pairs(np.full(3, 1000.0), g) == []
    # One diffusion-weighted volume: no pairs at all.
    assert v.qc_neighbor_pairs(np.array([0.0, 1000]), np.eye(2, 3)) == []
    assert v.qc_contrast_pairs(np.array([0.0, 1000]), np.eye(2, 3)) == []


def test_pairings_match_brute_force(noisy):
    _, bvals, bvecs, _ = noisy
    for thr in (50.0, 0.0, 1500.0):
        assert v.qc_neighbor_pairs(bvals, bvecs, b0_threshold=thr) == ref_pairs(bvals, bvecs, thr, False)
        assert v.qc_contrast_pairs(bvals, bvecs, b0_threshold=thr) == ref_pairs(bvals, bvecs, thr, True)


# ---- NDC and DCR ----------------------------------------------------------------------------------------

def test_measures_match_numpy(noisy):
    data, bvals, bvecs, mask = noisy
    nb = ref_pairs(bvals, bvecs, 50.0, False)
    ct = dict(ref_pairs(bvals, bvecs, 50.0, True))
    nbd = dict(nb)
    for m in (None, mask):
        ndc = np.mean([ref_corr(data, m, i, n) for i, n in nb])
        a = [ref_corr(data, m, i, nbd[i]) for i in ct]
        b = [ref_corr(data, m, i, c) for i, c in ct.items()]
        assert v.qc_neighboring_dwi_correlation(data, bvals, bvecs, m) == pytest.approx(ndc, rel=1e-12)
        assert v.qc_dwi_contrast_ratio(data, bvals, bvecs, m) == pytest.approx(np.mean(a) / np.mean(b), rel=1e-12)


def test_measures_degenerate_cases(noisy):
    data, bvals, bvecs, mask = noisy
    one_dw = np.array([0.0, 1000] + [0.0] * 12)
    assert v.qc_neighboring_dwi_correlation(data, one_dw, bvecs) is None
    assert v.qc_dwi_contrast_ratio(data, one_dw, bvecs) is None
    empty = np.zeros_like(mask)
    assert math.isnan(v.qc_neighboring_dwi_correlation(data, bvals, bvecs, empty))
    assert math.isnan(v.qc_dwi_contrast_ratio(data, bvals, bvecs, empty))
    # A volume that is constant over the voxels correlates as NaN.
    flat = data.copy()
    flat[..., 1] = 5.0
    assert math.isnan(v.qc_neighboring_dwi_correlation(flat, bvals, bvecs))


def test_measures_exact_on_integer_data():
    # Volumes 1, 2 along x and 3, 4 along y; correlations 11/20 (neighbours) and 1/2 (contrast volumes).
    c = [(20, 0, 0, 0, 0, 0, 0), (11, 15, 7, 2, 1, 0, 0), (10, -2, 14, 8, 6, 0, 0), (10, -16, 2, 6, 2, 0, 0)]
    data, bvals, bvecs = exact_series(c, [(1, 0, 0), (1, 0, 0), (0, 1, 0), (0, 1, 0)])
    assert v.qc_neighbor_pairs(bvals, bvecs) == [(1, 2), (2, 1), (3, 4), (4, 3)]
    assert v.qc_contrast_pairs(bvals, bvecs) == [(1, 3), (2, 3), (3, 1), (4, 1)]
    assert v.qc_neighboring_dwi_correlation(data, bvals, bvecs) == 220 / 400
    dcr = v.qc_dwi_contrast_ratio(data, bvals, bvecs)
    assert dcr == 1.1
    rep = v.qc_assess(data, bvals, bvecs, slice_axis=0)
    assert rep["dwi_contrast_ratio"] == 1.1 and rep["ndc"] == 0.55
    assert rep["warnings"] == []


@pytest.mark.parametrize("c2,ndc", [((2, 4, 2, 1, 0, 0, 0), 0.4), ((1, 4, 2, 2, 0, 0, 0), 0.2)])
def test_ndc_limit_is_strict(c2, ndc):
    # Two diffusion-weighted volumes whose correlation is exactly ndc (norms^2 25, dot 5 * 25 * ndc):
    # NDC is exactly that value and DCR exactly 1.
    data, bvals, bvecs = exact_series([(5, 0, 0, 0, 0, 0, 0), c2], [(1, 0, 0), (0, 1, 0)])
    assert v.qc_neighboring_dwi_correlation(data, bvals, bvecs) == ndc
    assert v.qc_dwi_contrast_ratio(data, bvals, bvecs) == 1.0
    rep = v.qc_assess(data, bvals, bvecs)
    expected = ["DWI contrast ratio 1.000 is below 1.1 (conventionally poor)"]
    if ndc < 0.4:
        expected.insert(0, "neighboring DWI correlation 0.200 is below 0.4 (Orsk et al. 2019 low-quality threshold)")
    assert rep["warnings"] == expected


# ---- the report -----------------------------------------------------------------------------------------

def test_report_layout_and_consistency(noisy):
    data, bvals, bvecs, mask = noisy
    bv = bvals.copy()
    bv[5] = np.nan
    rep = v.qc_assess(data, bv, bvecs, mask, b0_threshold=60.0, slice_axis=1, min_slice_voxels=7,
                      slice_smoothing_sigma=1.5, slice_threshold=1.2)
    assert list(rep) == REPORT_KEYS
    opts = {"axis": 1, "min_voxels": 7, "smoothing_sigma": 1.5, "threshold": 1.2}
    assert rep["options"] == {"b0_threshold": 60.0, "outlier_slices": opts}
    assert list(rep["options"]) == ["b0_threshold", "outlier_slices"]
    assert list(rep["options"]["outlier_slices"]) == ["axis", "min_voxels", "smoothing_sigma", "threshold"]
    assert list(rep["outlier_slices"]) == ["flagged", "options"] and rep["outlier_slices"]["options"] == opts
    assert rep["dimensions"] == [9, 8, 7] and rep["n_volumes"] == 14
    # b = 50 counts as b=0 under threshold 60; NaN is neither above the threshold nor the maximum.
    assert rep["n_dwi_volumes"] == 10 and rep["n_b0_volumes"] == 4
    assert rep["max_b"] == 3000.0 and rep["mask_voxels"] == int(mask.sum())
    assert rep["ndc"] == v.qc_neighboring_dwi_correlation(data, bv, bvecs, b0_threshold=60.0)
    assert rep["ndc_masked"] == v.qc_neighboring_dwi_correlation(data, bv, bvecs, mask, b0_threshold=60.0)
    assert rep["dwi_contrast_ratio"] == v.qc_dwi_contrast_ratio(data, bv, bvecs, b0_threshold=60.0)
    assert rep["dwi_contrast_ratio_masked"] == v.qc_dwi_contrast_ratio(data, bv, bvecs, mask, b0_threshold=60.0)
    flags, ratio = v.qc_outlier_slices(data, mask, axis=1, min_voxels=7, smoothing_sigma=1.5, threshold=1.2)
    np.testing.assert_array_equal(rep["outlier_flags"], flags)
    np.testing.assert_array_equal(rep["outlier_ratio"], ratio)
    assert rep["outlier_ratio"].dtype == np.float64 and rep["outlier_flags"].dtype == np.bool_
    assert rep["outlier_slices"]["flagged"] == np.argwhere(flags).tolist()
    assert len(rep["outlier_slices"]["flagged"]) > 0


def test_warnings_prefer_the_masked_values(noisy):
    data, bvals, bvecs, mask = noisy
    # A mask over pure noise: the masked measures are poor, the whole-image ones are not.
    rng = np.random.default_rng(3)
    noisy_data = data.copy()
    noisy_data[:3] = rng.normal(1000, 50, size=noisy_data[:3].shape)
    inside = np.zeros_like(mask)
    inside[:3] = True
    rep = v.qc_assess(noisy_data, bvals, bvecs, inside)
    # Masked: poor correlation, fine contrast; whole image: fine correlation, poor contrast.
    assert rep["ndc"] > 0.4 > rep["ndc_masked"] and rep["dwi_contrast_ratio_masked"] > 1.1 > rep["dwi_contrast_ratio"]
    assert rep["warnings"] == [f"neighboring DWI correlation {rep['ndc_masked']:.3f} is below 0.4 "
                               "(Orsk et al. 2019 low-quality threshold)"]
    unmasked = v.qc_assess(noisy_data, bvals, bvecs)
    assert unmasked["mask_voxels"] is None and unmasked["ndc_masked"] is None
    assert unmasked["dwi_contrast_ratio_masked"] is None
    assert unmasked["ndc"] == rep["ndc"] and unmasked["dwi_contrast_ratio"] == rep["dwi_contrast_ratio"]
    assert unmasked["warnings"] == [f"DWI contrast ratio {rep['dwi_contrast_ratio']:.3f} is below 1.1 "
                                    "(conventionally poor)"]


def test_report_one_dwi_volume_and_empty_mask(noisy):
    data, bvals, bvecs, mask = noisy
    one_dw = np.array([0.0, 1000] + [0.0] * 12)
    rep = v.qc_assess(data, one_dw, bvecs, mask)
    for key in ("ndc", "ndc_masked", "dwi_contrast_ratio", "dwi_contrast_ratio_masked"):
        assert rep[key] is None
    assert rep["warnings"] == [] and rep["n_dwi_volumes"] == 1
    rep = v.qc_assess(data, bvals, bvecs, np.zeros_like(mask))
    assert rep["mask_voxels"] == 0 and rep["ndc_masked"] is None and rep["dwi_contrast_ratio_masked"] is None
    assert isinstance(rep["ndc"], float)
    assert rep["warnings"] == ["neighboring DWI correlation NaN is below 0.4 (Orsk et al. 2019 low-quality threshold)",
                               "DWI contrast ratio NaN is below 1.1 (conventionally poor)"]
    assert np.isnan(rep["outlier_ratio"]).all() and rep["outlier_slices"]["flagged"] == []


def test_results_do_not_depend_on_thread_count(noisy):
    data, bvals, bvecs, mask = noisy
    big = np.concatenate([data] * 3, axis=0)
    bigmask = np.concatenate([mask] * 3, axis=0)
    runs = [v.qc_assess(big, bvals, bvecs, bigmask, min_slice_voxels=10, n_threads=n) for n in (1, 2, None, 0)]
    for r in runs[1:]:
        for key in REPORT_KEYS:
            if isinstance(r[key], np.ndarray):
                assert r[key].tobytes() == runs[0][key].tobytes()
            else:
                assert r[key] == runs[0][key]
    for fn in (v.qc_neighboring_dwi_correlation, v.qc_dwi_contrast_ratio):
        vals = {fn(big, bvals, bvecs, bigmask, n_threads=n) for n in (1, 2, None)}
        assert len(vals) == 1
    outs = [v.qc_outlier_slices(big, bigmask, min_voxels=10, n_threads=n) for n in (1, 2, None)]
    for o in outs[1:]:
        assert o[0].tobytes() == outs[0][0].tobytes() and o[1].tobytes() == outs[0][1].tobytes()


# ---- the column catalogue -------------------------------------------------------------------------------

def test_columns():
    cols = v.qc_columns()
    assert [c["name"] for c in cols] == [
        "dimension_x", "dimension_y", "dimension_z", "voxel_size_x", "voxel_size_y", "voxel_size_z", "max_b",
        "n_dwi_volumes", "n_b0_volumes", "ndc", "ndc_masked", "dwi_contrast_ratio", "dwi_contrast_ratio_masked",
        "n_outlier_slices", "fixel_coherence", "fixel_chain_length", "gradient_table_ratio"]
    units = {c["name"]: c["Units"] for c in cols if "Units" in c}
    assert units == {"voxel_size_x": "mm", "voxel_size_y": "mm", "voxel_size_z": "mm", "max_b": "s/mm^2",
                     "fixel_chain_length": "mm"}
    for c in cols:
        assert list(c) == (["Description", "LongName", "Units", "name"] if "Units" in c
                           else ["Description", "LongName", "name"])
    by = {c["name"]: c for c in cols}
    assert by["n_dwi_volumes"]["Description"] == (
        "Number of volumes with b above the b=0 threshold. Measures the same property as DSI Studio's "
        "`num_directions` (qsiprep's name), computed differently.")
    assert by["n_dwi_volumes"]["LongName"] == "Diffusion-weighted volumes"
    assert by["max_b"]["Description"] == "Largest b-value in the gradient table."
    aliased = {n: c["Description"].split("DSI Studio's `")[1].split("`")[0] for n, c in by.items()
               if "DSI Studio" in c["Description"]}
    assert aliased == {"n_dwi_volumes": "num_directions", "ndc": "neighbor_corr", "ndc_masked": "masked_neighbor_corr",
                       "dwi_contrast_ratio": "dwi_contrast", "dwi_contrast_ratio_masked": "dwi_contrast",
                       "n_outlier_slices": "num_bad_slices", "fixel_coherence": "coherence_index"}
    assert v.qc_columns() == cols and v.qc_columns() is not cols

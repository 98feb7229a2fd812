import re

import numpy as np
import pytest

import _vistrel
from conftest import call_error, signature_oracle
from vistrel.phantom import CSF, GM, WM_SINGLE, make_phantom

SQRT_4PI = np.sqrt(4 * np.pi)


def exp_text(v):
    """Python's own '%.15e' with the exponent written without '+' and leading zeros."""
    m, e = ("%.15e" % v).split("e")
    return f"{m}e{int(e)}"


# --- response text format ------------------------------------------------------------------------

def test_writer_number_format_and_header():
    coeffs = np.array([[1.0, 0.00125, 0.0, -0.0, -2.5], [123456.789, -1e-300, 2.0 ** -1074, 7.0, 1e22]])
    text = _vistrel.response_to_text(coeffs, 8)
    lines = text.split("\n")
    assert lines[0] == "# vistrel Dhollander-2016 response (lmax=8, 2 shells)"
    assert lines[1] == ("1.000000000000000e0 1.250000000000000e-3 0.000000000000000e0 -0.000000000000000e0 "
                        "-2.500000000000000e0")
    assert lines[2] == " ".join(exp_text(v) for v in coeffs[1])
    assert lines[3:] == [""]  # one final line feed, nothing after it
    assert "\r" not in text


def test_writer_edge_shapes():
    assert _vistrel.response_to_text(np.zeros((0, 3)), 4) == "# vistrel Dhollander-2016 response (lmax=4, 0 shells)\n"
    # No coefficients in a row: an empty line. The given lmax is written even if it does not fit.
    assert _vistrel.response_to_text(np.zeros((2, 0)), 8) == "# vistrel Dhollander-2016 response (lmax=8, 2 shells)\n\n\n"
    strided = np.arange(20.0).reshape(4, 5)[::2, ::2]
    assert _vistrel.response_to_text(strided, 0).splitlines()[1:] == [" ".join(exp_text(v) for v in row) for row in strided]


def test_round_trip():
    rng = np.random.default_rng(0)
    coeffs = rng.normal(size=(3, 5)) * 10.0 ** rng.integers(-8, 8, size=(3, 5))
    coeffs[0, 1:] = 0.0
    coeffs[2, 3] = -0.0
    back, lmax = _vistrel.response_from_text(_vistrel.response_to_text(coeffs, 8))
    assert lmax == 8 and isinstance(lmax, int)
    assert back.dtype == np.float64 and back.shape == (3, 5) and back.flags.c_contiguous
    np.testing.assert_allclose(back, coeffs, rtol=1e-15, atol=0)
    assert np.signbit(back[2, 3])


@pytest.mark.parametrize("text,rows", [
    ("1 2\n3 4\n", [[1, 2], [3, 4]]),
    ("1 2\r\n3 4\r\n", [[1, 2], [3, 4]]),
    ("# header 9 9\n\n  1\t\t2   # trailing comment 7\n3 4", [[1, 2], [3, 4]]),
    ("1\u00a02\u30003\n4\u20035\u20286\n", [[1, 2, 3], [4, 5, 6]]),
    ("+1.5 -2e-3 .5 5. 1E2\n", [[1.5, -2e-3, 0.5, 5.0, 100.0]]),
    ("7\n", [[7]]),
])
def test_parser_accepts(text, rows):
    coeffs, lmax = _vistrel.response_from_text(text)
    np.testing.assert_array_equal(coeffs, np.array(rows, dtype=float))
    assert lmax == 2 * (len(rows[0]) - 1)


def test_parser_special_words():
    coeffs, _ = _vistrel.response_from_text("inf -Infinity NaN nan INF +inf\n")
    assert np.isposinf(coeffs[0, 0]) and np.isneginf(coeffs[0, 1]) and np.isnan(coeffs[0, 2:4]).all()
    assert np.isposinf(coeffs[0, 4]) and np.isposinf(coeffs[0, 5])


@pytest.mark.parametrize("text,message", [
    ("", "response file <text> is empty"),
    ("# only a comment\n\n   \n#1 2 3\n", "response file <text> is empty"),
    ("x", "response file <text>: row 1 column 1 is not a number (x)"),
    ("# c\n\n1 abc 3\n", "response file <text>: row 3 column 2 is not a number (abc)"),
    ("1,2 3\n", "response file <text>: row 1 column 1 is not a number (1,2)"),
    ("1 2\n\n3 4 0x10\n", "response file <text>: row 3 column 3 is not a number (0x10)"),
    ("1 nan(1)\n", "response file <text>: row 1 column 2 is not a number (nan(1))"),
    ("1 +-2\n", "response file <text>: row 1 column 2 is not a number (+-2)"),
    ("1 2 3 4 5\n1 2 3 4 5\n# c\n1 2 3\n", "response file <text>: row 3 has 3 columns, expected 5"),
])
def test_parser_errors(text, message):
    with pytest.raises(ValueError) as e:
        _vistrel.response_from_text(text)
    assert str(e.value) == message


def test_response_argument_types():
    with pytest.raises(TypeError, match="^argument 'text': "):
        _vistrel.response_from_text(b"1 2\n")
    with pytest.raises(TypeError, match="^argument 'coeffs': "):
        _vistrel.response_to_text(np.zeros((2, 2), np.float32), 2)
    with pytest.raises(TypeError, match="^argument 'coeffs': "):
        _vistrel.response_to_text(np.zeros(3), 2)
    with pytest.raises(OverflowError):
        _vistrel.response_to_text(np.zeros((2, 2)), -1)
    with pytest.raises(TypeError, match="^argument 'lmax': "):
        _vistrel.response_to_text(np.zeros((2, 2)), 2.0)


# --- estimate_responses on the phantom ------------------------------------------------------------

@pytest.fixture(scope="module")
def phantom():
    return make_phantom("single_shell", shape=(40, 40, 26), noise_sigma=20.0)


@pytest.fixture(scope="module")
def dti(phantom):
    p = phantom
    return _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask)


@pytest.fixture(scope="module")
def estimate(phantom, dti):
    p = phantom
    return _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti)


def test_result_layout(estimate, phantom):
    r = estimate
    assert list(r) == ["wm", "gm", "csf", "wm_mask", "gm_mask", "csf_mask", "diagnostics"]
    assert r["wm"][0].shape == (2, 5) and r["wm"][1] == 8
    for k in ("gm", "csf"):
        assert r[k][0].shape == (2, 1) and r[k][1] == 0
    assert (r["wm"][0][0, 1:] == 0).all()
    for k in ("wm_mask", "gm_mask", "csf_mask"):
        assert r[k].dtype == np.bool_ and r[k].shape == phantom.mask.shape
    d = r["diagnostics"]
    assert list(d) == sorted(["n_brain_voxels", "n_wm_voxels", "n_gm_voxels", "n_csf_voxels", "md_csf_threshold",
                              "stages", "wm_b0_median"])
    assert d["md_csf_threshold"] is None
    assert list(d["stages"]) == sorted(["mask", "eroded", "safe", "crude_wm", "crude_gm", "crude_csf", "refined_wm",
                                        "refined_gm", "refined_csf", "sfwm", "gm", "csf"])
    s = d["stages"]
    assert s["mask"] == d["n_brain_voxels"] == phantom.mask.sum()
    assert s["mask"] >= s["eroded"] >= s["safe"] == s["crude_wm"] + s["crude_gm"] + s["crude_csf"]
    assert s["refined_wm"] <= s["crude_wm"] and s["sfwm"] <= s["refined_wm"]
    for k in ("wm", "gm", "csf"):
        assert d[f"n_{k}_voxels"] == r[f"{k}_mask"].sum()
    assert (d["n_wm_voxels"], d["n_gm_voxels"], d["n_csf_voxels"]) == (s["sfwm"], s["gm"], s["csf"])


def test_responses_match_the_phantom(estimate, phantom):
    r, p = estimate, phantom
    truth = p.responses
    wm = r["wm"][0]
    np.testing.assert_allclose(wm[1, :2], truth["wm"][1, :2], rtol=0.05)
    np.testing.assert_allclose(wm[0, 0], truth["wm"][0, 0], rtol=0.05)
    # GM and CSF against their regions' mean signals (b = 0 and DW volumes).
    b0 = p.bvals <= 50
    for label, key in ((GM, "gm"), (CSF, "csf")):
        region = p.data[p.region == label]
        expect = [region[:, b0].mean() * SQRT_4PI, region[:, ~b0].mean() * SQRT_4PI]
        np.testing.assert_allclose(r[key][0][:, 0], expect, rtol=0.05)
    # The chosen voxels lie in their tissue's regions, single-fibre WM in single-fibre regions.
    assert (p.region[r["wm_mask"]] == WM_SINGLE).all()
    assert (p.region[r["gm_mask"]] == GM).all()
    assert (p.region[r["csf_mask"]] == CSF).all()


def test_responses_recomputed_from_the_masks(estimate, phantom, dti):
    """The isotropic means, the zonal WM fit and wm_b0_median, recomputed with numpy from the masks."""
    r, p = estimate, phantom
    b0 = p.bvals <= 50
    for key in ("gm", "csf"):
        sig = p.data[r[f"{key}_mask"]].astype(np.float64)
        np.testing.assert_allclose(r[key][0][:, 0], [sig[:, b0].mean() * SQRT_4PI, sig[:, ~b0].mean() * SQRT_4PI],
                                   rtol=1e-12)
    sig = p.data[r["wm_mask"]].astype(np.float64)
    dirs = dti["principal_dir"][r["wm_mask"]].astype(np.float64)
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    coefs = []
    for s, d in zip(sig, dirs):
        x = p.bvecs[~b0] @ d
        a = np.column_stack([np.sqrt((4 * k + 1) / (4 * np.pi)) * np.polynomial.legendre.Legendre.basis(2 * k)(x)
                             for k in range(5)])
        coefs.append(np.linalg.lstsq(a, s[~b0], rcond=None)[0])
    np.testing.assert_allclose(r["wm"][0][1], np.mean(coefs, axis=0), rtol=1e-8, atol=1e-8)
    b0_means = np.sort(sig[:, b0].mean(axis=1))
    np.testing.assert_allclose(r["wm"][0][0, 0], b0_means.mean() * SQRT_4PI, rtol=1e-12)
    assert r["diagnostics"]["wm_b0_median"] == pytest.approx(b0_means[len(b0_means) // 2], rel=1e-12)


def assert_same_estimate(other, estimate):
    for k in ("wm", "gm", "csf"):
        assert other[k][0].tobytes() == estimate[k][0].tobytes() and other[k][1] == estimate[k][1]
    for k in ("wm_mask", "gm_mask", "csf_mask"):
        np.testing.assert_array_equal(other[k], estimate[k])
    assert other["diagnostics"] == estimate["diagnostics"]


def test_same_output_for_any_thread_count(estimate, phantom, dti):
    p = phantom
    for n in (1, 2, None):
        other = _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, n_threads=n)
        assert_same_estimate(other, estimate)


@pytest.mark.parametrize("options", [{}, {"legacy_selection": True, "fa_wm_threshold": 0.5}])
def test_only_the_masked_tensor_values_are_read(phantom, dti, options):
    """Only the mask's voxels of the tensor fit are copied and read (outlier_fraction not at all): garbage
    elsewhere, in maps of any memory order, leaves every output byte as it was."""
    p = phantom
    clean = _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, **options)
    rng = np.random.default_rng(3)
    spoiled = {}
    for k, v in dti.items():
        w = np.asfortranarray(v)
        w[~p.mask] = rng.choice(np.float32([np.nan, np.inf, -1e30, 7.0]), size=w[~p.mask].shape)
        spoiled[k] = w
    spoiled["outlier_fraction"][...] = np.nan
    assert_same_estimate(_vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, spoiled, **options), clean)
    # A change inside the mask is read: the comparison above can tell.
    inside = {k: v.copy() for k, v in dti.items()}
    inside["principal_dir"][p.mask] = np.float32([0, 0, 1])
    moved = _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, inside, **options)
    assert moved["wm"][0].tobytes() != clean["wm"][0].tobytes()


@pytest.mark.parametrize("lmax_wm,cols", [(0, 1), (1, 1), (2, 2), (8, 5), (10, 6)])
def test_wm_lmax(phantom, dti, lmax_wm, cols):
    p = phantom
    r = _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, lmax_wm=lmax_wm)
    assert r["wm"][0].shape == (2, cols) and r["wm"][1] == lmax_wm


@pytest.mark.parametrize("value,exc", [(-1, OverflowError), (2.0, TypeError)])
def test_thread_count_conversion(phantom, dti, value, exc):
    p = phantom
    with pytest.raises(exc):
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, n_threads=value)


def test_dropped_voxels_empty_a_class(estimate, phantom, dti):
    """Voxels whose tensor maps are all zero are not usable; a class emptied that way is reported
    with the stage counts."""
    p = phantom
    cut = {k: v.copy() for k, v in dti.items()}
    for k in ("s0", "fa", "md"):
        cut[k][estimate["csf_mask"]] = 0.0
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, cut)
    s = estimate["diagnostics"]["stages"]
    d = estimate["diagnostics"]
    counts = ", ".join(f"{k}: {s[k]}" for k in ("mask", "eroded", "safe", "crude_wm", "crude_gm", "crude_csf",
                                                 "refined_wm", "refined_gm", "refined_csf", "sfwm", "gm", "csf"))
    assert str(e.value) == (f"response estimation: staged tissue selection produced an empty class "
                            f"(WM={d['n_wm_voxels']}, GM={d['n_gm_voxels']}, CSF=0) \u2014 stage counts "
                            f"DhollanderStageCounts {{ {counts} }}")


def test_no_valid_brain_voxels(phantom, dti):
    p = phantom
    zero = {k: np.zeros_like(v) for k, v in dti.items()}
    with pytest.raises(ValueError, match="^response estimation: no valid brain voxels$"):
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, zero)


@pytest.mark.parametrize("bvals,listed", [
    ([0, 1000, 2000], "[0.0, 1000.0, 2000.0]"),
    ([1000, 1000, 1000], "[1000.0]"),
    ([0, 0, 0], "[0.0]"),
])
def test_shell_requirement(bvals, listed):
    n = len(bvals)
    data = np.ones((3, 3, 3, n), np.float32)
    maps = tiny_dti((3, 3, 3))
    bvecs = np.tile([1.0, 0.0, 0.0], (n, 1))
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(data, np.array(bvals, float), bvecs, np.ones((3, 3, 3), bool), maps)
    assert str(e.value) == f"response estimation: need exactly one b=0 + one DWI shell, got bvals {listed}"


def test_selection_messages(phantom, dti):
    p = phantom
    thin = p.mask[:, :, 12:14]
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data[:, :, 12:14], p.bvals, p.bvecs, thin,
                                    {k: v[:, :, 12:14] for k, v in dti.items()}, erode=1)
    assert str(e.value) == (f"dhollander selection: eroding the brain mask 1 pass(es) left no voxels ({thin.sum()} "
                            "before) \u2014 lower the erosion count")
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, erode=2 ** 64 - 1)
    assert str(e.value) == (f"dhollander selection: eroding the brain mask {2 ** 64 - 1} pass(es) left no voxels "
                            f"({p.mask.sum()} before) \u2014 lower the erosion count")
    # An empty brain mask leaves no usable voxel, which is checked before the selection runs.
    with pytest.raises(ValueError, match="^response estimation: no valid brain voxels$"):
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, np.zeros_like(p.mask), dti)
    # FA exactly at the threshold is not crude WM.
    flat = dict(dti)
    flat["fa"] = np.where(p.mask, np.float32(0.5), np.float32(0.0)).astype(np.float32)
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, flat, fa=0.5)
    assert str(e.value) == "dhollander selection: no voxel exceeds the crude WM FA threshold (0.5)"
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, flat, fa=0.25)
    assert str(e.value) == ("dhollander selection: every voxel exceeds the crude WM FA threshold (0.25) \u2014 "
                            "no GM/CSF candidates")
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, sfwm_pct=0.001)
    assert re.fullmatch(r"dhollander selection: 0\.001% of \d+ refined single-fiber WM voxels rounds to zero "
                        "\u2014 raise the percentage", str(e.value))


# --- legacy selection on hand-made tensor maps ----------------------------------------------------

def tiny_dti(shape, fa=0.3, l1=1e-3, l2=5e-4):
    maps = {"s0": np.full(shape, 1000, np.float32), "fa": np.full(shape, fa, np.float32),
            "md": np.full(shape, (l1 + 2 * l2) / 3, np.float32), "outlier_fraction": np.zeros(shape, np.float32)}
    t = np.zeros(shape + (6,), np.float32)
    t[..., 0], t[..., 3], t[..., 5] = l1, l2, l2
    maps["tensor"] = t
    pd = np.zeros(shape + (3,), np.float32)
    pd[..., 0] = 1
    maps["principal_dir"] = pd
    return maps


def legacy_case(n_dirs=30, same_direction=False):
    rng = np.random.default_rng(5)
    shape = (10, 10, 10)
    maps = tiny_dti(shape)
    maps["md"] = rng.permutation(1000).reshape(shape).astype(np.float32) * np.float32(1e-6) + np.float32(1e-4)
    wm = np.zeros(shape, bool)
    wm[:2] = True  # 200 voxels: FA 0.8 and a dominant first eigenvalue
    maps["fa"][wm] = 0.8
    maps["tensor"][wm, 0] = 2e-3
    g = rng.normal(size=(n_dirs, 3))
    g /= np.linalg.norm(g, axis=1, keepdims=True)
    if same_direction:
        g[:] = g[0]
    bvals = np.r_[0.0, 0.0, np.full(n_dirs, 1000.0)]
    bvecs = np.r_[np.zeros((2, 3)), g]
    data = (rng.uniform(500, 1500, size=shape + (n_dirs + 2,))).astype(np.float32)
    return data, bvals, bvecs, np.ones(shape, bool), maps, wm


def test_legacy_selection():
    data, bvals, bvecs, mask, maps, wm = legacy_case()
    r = _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True)
    d = r["diagnostics"]
    md = np.sort(maps["md"].ravel().astype(np.float64))
    assert d["md_csf_threshold"] == md[974]  # round(999 * 0.975)
    assert d["stages"] is None
    csf = maps["md"].astype(np.float64) > md[974]
    np.testing.assert_array_equal(r["csf_mask"], csf)
    np.testing.assert_array_equal(r["wm_mask"], wm & ~csf)
    np.testing.assert_array_equal(r["gm_mask"], ~wm & ~csf)
    assert d["n_csf_voxels"] == 25 and d["n_brain_voxels"] == 1000


def test_legacy_selection_with_nan_maps():
    """NaN in the MD map sorts after every number; the threshold is still a sorted MD value."""
    data, bvals, bvecs, mask, maps, _ = legacy_case()
    maps["md"][5, 0, :] = np.nan  # 10 voxels
    data[2, 0, 0, 0] = np.nan
    r = _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True)
    md = np.sort(maps["md"].ravel().astype(np.float64))  # numpy sorts NaN last as well
    assert r["diagnostics"]["md_csf_threshold"] == md[974]
    assert r["diagnostics"]["n_csf_voxels"] == 15  # finite values above index 974; NaN is never above


def test_legacy_selection_messages():
    data, bvals, bvecs, mask, maps, _ = legacy_case()
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True, fa_wm_threshold=0.9)
    assert str(e.value) == ("response estimation: no WM single-fiber voxels \u2014 lower --fa-wm-threshold (0.9) or "
                            "--fiber-dominance-ratio (2)")
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True, md_csf_pct=0.0)
    assert str(e.value) == "response estimation: GM or CSF tissue class empty \u2014 check thresholds and brain mask"


def test_zonal_design_must_be_positive_definite():
    data, bvals, bvecs, mask, maps, _ = legacy_case(same_direction=True)
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True, lmax_wm=2)
    assert str(e.value) == "zonal SH design matrix must be PD \u2014 check that cos_angles span enough range"
    r = _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True, lmax_wm=0)
    assert r["wm"][0].shape == (2, 1)


# --- the tensor-fit dictionary ---------------------------------------------------------------------

def test_dti_dict_readers():
    data, bvals, bvecs, mask, maps, _ = legacy_case()

    def call(d):
        return _vistrel.estimate_responses(data, bvals, bvecs, mask, d, legacy_selection=True)

    missing = {k: v for k, v in maps.items() if k not in ("s0", "fa")}
    with pytest.raises(ValueError) as e:
        call(missing)
    assert str(e.value) == 'tensor fit is missing "s0"'
    for key in ("outlier_fraction", "principal_dir"):
        with pytest.raises(ValueError) as e:
            call({k: v for k, v in maps.items() if k != key})
        assert str(e.value) == f'tensor fit is missing "{key}"'
    for key, bad in (("fa", maps["fa"].astype(np.float64)), ("md", maps["md"][..., None]),
                     ("tensor", maps["tensor"][..., 0]), ("s0", [[1.0]])):
        with pytest.raises(TypeError, match=f"^argument 'dti': tensor fit entry \"{key}\" must be a float32 "):
            call({**maps, key: bad})
    with pytest.raises(TypeError, match="^argument 'dti': "):
        call(list(maps.values()))
    # Maps that do not cover the data's grid are refused before anything is read out of bounds.
    with pytest.raises(ValueError) as e:
        call({**maps, "tensor": maps["tensor"][..., :5]})
    assert str(e.value) == 'tensor fit "tensor" has shape [10, 10, 10, 5], expected [10, 10, 10, 6]'
    with pytest.raises(ValueError) as e:
        call({**maps, "fa": maps["fa"][:9]})
    assert str(e.value) == 'tensor fit "fa" has shape [9, 10, 10], expected [10, 10, 10]'
    # Strided maps are read as they are.
    strided = {k: np.asfortranarray(v) for k, v in maps.items()}
    a, b = call(maps), call(strided)
    np.testing.assert_array_equal(a["wm"][0], b["wm"][0])


# --- signatures ------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["response_from_text", "response_to_text", "estimate_responses"])
def test_argument_errors_match_the_interpreter(name):
    fn = getattr(_vistrel, name)
    oracle = signature_oracle(fn)
    x = object()
    calls = [((), {}), ((x,) * 6, {}), ((x,), {"bogus": 1}), ((x,), {"text": x, "coeffs": x, "data": x}),
             ((x, x, x, x, x), {"n_threads": None, "dti": x}), ((), {"lmax": 2})]
    for args, kwargs in calls:
        expected = call_error(oracle, args, kwargs)
        if expected is None:
            continue
        assert call_error(fn, args, kwargs) == expected, (args, kwargs)


def test_doc_strings_and_order():
    import inspect

    assert _vistrel.response_to_text.__doc__ == "Format a response as MRtrix `.txt` (what `vistrel-response` writes)."
    assert _vistrel.response_from_text.__doc__ == ("Parse an MRtrix response `.txt` body: `(coeffs (n_shells, "
                                                   "n_coef), lmax)`.")
    assert _vistrel.estimate_responses.__doc__ == (
        "Dhollander (2016) response estimation from a single-shell DWI and its\ntensor fit (`dti`: dict with `s0, fa, "
        "md, outlier_fraction, tensor,\nprincipal_dir`, as `dti_fit_restore` returns).")
    assert str(inspect.signature(_vistrel.estimate_responses)) == (
        "(data, bvals, bvecs, mask, dti, *, b0_threshold=50.0, lmax_wm=8, legacy_selection=False, erode=3, fa=0.2, "
        "sfwm_pct=0.5, gm_pct=2.0, csf_pct=10.0, fa_wm_threshold=0.7, fiber_dominance_ratio=2.0, md_csf_pct=2.5, "
        "n_threads=None)")
    names = [n for n in vars(_vistrel) if not n.startswith("__")]
    order = ["affine_rotation", "response_from_text", "response_to_text", "estimate_responses"]
    assert [n for n in names if n in order] == order


def test_parser_reads_out_of_range_numbers_like_the_decimal_conversion():
    tokens = ["1.797693134862316e308", "-1e400", "1e-400", "-2e-999", "4.9e-324", "0.000e99999999999999999999",
              "123456789e-999999999999"]
    coeffs, _ = _vistrel.response_from_text(" ".join(tokens))
    expected = np.array([float(t) for t in tokens])  # the interpreter's own conversion as oracle
    np.testing.assert_array_equal(coeffs[0], expected)
    assert np.array_equal(np.signbit(coeffs[0]), np.signbit(expected))
    # The writer's own output for the largest doubles reads back.
    big = np.array([[np.finfo(np.float64).max, -np.finfo(np.float64).max, 1.0]])
    back, lmax = _vistrel.response_from_text(_vistrel.response_to_text(big, 4))
    assert lmax == 4 and np.isposinf(back[0, 0]) and np.isneginf(back[0, 1]) and back[0, 2] == 1.0


def test_wm_response_uses_unit_bvectors():
    data, bvals, bvecs, mask, maps, _ = legacy_case()
    ref = _vistrel.estimate_responses(data, bvals, bvecs, mask, maps, legacy_selection=True)
    for scale in (1.01, 0.5, 1000.0):
        r = _vistrel.estimate_responses(data, bvals, bvecs * scale, mask, maps, legacy_selection=True)
        np.testing.assert_allclose(r["wm"][0], ref["wm"][0], rtol=1e-12, atol=1e-9)
    zero = bvecs.copy()
    zero[7] = 0.0  # a diffusion-weighted volume without a direction
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(data, bvals, zero, mask, maps, legacy_selection=True)
    assert str(e.value) == "response estimation: volume 7 is diffusion-weighted but its b-vector has length 0"
    zero[7] = np.nan
    with pytest.raises(ValueError, match="^response estimation: volume 7 is diffusion-weighted but its b-vector "
                                         "has length NaN$"):
        _vistrel.estimate_responses(data, bvals, zero, mask, maps, legacy_selection=True)
    # b=0 volumes carry no direction: their zero vectors are fine (legacy_case has two).
    assert not bvecs[:2].any()

"""shore_export and ss3t_export, read back with zipfile, json and NumPy only."""
import json
import os
import pathlib
import zipfile
from pathlib import Path

import numpy as np
import pytest

import _vistrel
from conftest import call_error, signature_oracle
from test_ss3t import angle_deg, responses, tournier_basis
from vistrel.phantom import WM_CROSSING, WM_SINGLE, make_phantom

ROOT = Path(__file__).resolve().parent.parent
RADIAL_ORDER, ZETA = 6, 700.0
MICRO = ["rtop", "rtap", "rtpp", "msd", "qiv", "ng"]


def hemisphere():
    """The odf8 upper hemisphere in RAS (DSI Studio's table with x and y negated)."""
    v = np.loadtxt(ROOT / "data" / "odf8_vertices.txt")[:321]
    return v * np.array([-1.0, -1.0, 1.0])


HEMI = hemisphere()


def read_zvf(path):
    """{relative name: bytes} of a ZVF directory or archive, plus the parsed header."""
    path = Path(path)
    if path.is_dir():
        files = {str(p.relative_to(path)): p.read_bytes() for p in path.rglob("*") if p.is_file()}
    else:
        with zipfile.ZipFile(path) as zf:
            assert zf.testzip() is None
            files = {n: zf.read(n) for n in zf.namelist()}
    return json.loads(files["header.json"]), files


def arrays(files):
    """The arrays of a dataset by name ("dpv/gfa", "sh/coefficients", ...) as 2-D NumPy arrays."""
    out = {}
    for name, raw in files.items():
        if name == "header.json":
            continue
        parts = name.rsplit("/", 1)
        stem = parts[-1].split(".")
        base, dtype = stem[0], stem[-1]
        ncols = int(stem[1]) if len(stem) == 3 else 1
        a = np.frombuffer(raw, dtype=np.dtype(dtype).newbyteorder("<"))
        key = (parts[0] + "/" + base) if len(parts) == 2 else base
        out[key] = a.reshape(-1, ncols) if ncols > 1 else a
    return out


def sample(sh, lmax):
    """Stored SH rows sampled on the hemisphere, clamped at 0 (float32 like the writer)."""
    b = tournier_basis(HEMI, lmax).astype(np.float32)
    return np.maximum(sh.astype(np.float32) @ b.T, 0)


# --- fixtures ----------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def multi():
    p = make_phantom("multi_shell", shape=(12, 12, 8))
    fit = _vistrel.shore_fit(p.data, p.bvals, p.bvecs, p.mask, radial_order=RADIAL_ORDER, zeta=ZETA)
    return p, fit["coefficients"]


@pytest.fixture(scope="module")
def single():
    p = make_phantom("single_shell", shape=(12, 12, 8))
    wm, gm, csf = responses(p)
    fit = _vistrel.ss3t_fit(p.data, p.bvals, p.bvecs, p.mask, wm, gm, csf)
    return p, fit, (wm, gm, csf)


def shore_export(path, coeffs, affine, **kw):
    _vistrel.shore_export(str(path), coeffs, affine, RADIAL_ORDER, ZETA, **kw)
    return read_zvf(path)


def ss3t_export(path, single, affine=None, **kw):
    p, fit, (wm, gm, csf) = single
    _vistrel.ss3t_export(str(path), p.affine if affine is None else affine, p.mask, fit["wm"], fit["gm"], fit["csf"],
                         fit["lmax_wm"], wm, gm, csf, **kw)
    return read_zvf(path)


def peak_lists(header, a):
    off = a["offsets"].astype(np.int64)
    assert off[0] == 0 and off[-1] == header["NB_PEAKS"] and np.all(np.diff(off) >= 0)
    return [a["directions"][off[i]:off[i + 1]] for i in range(len(off) - 1)]


def check_phantom_peaks(p, mask, peaks, tol=10.0):
    """First peak within `tol` of the fibre in single-fibre voxels; both fibres found where they cross."""
    voxels = np.argwhere(mask)
    n_single = n_cross = 0
    for (x, y, z), dirs in zip(voxels, peaks):
        if p.region[x, y, z] == WM_SINGLE:
            assert len(dirs) >= 1 and angle_deg(dirs[0], p.fibre_dirs[x, y, z, 0]) < tol, (x, y, z, dirs)
            n_single += 1
        elif p.region[x, y, z] == WM_CROSSING:
            for f in p.fibre_dirs[x, y, z]:
                assert min(angle_deg(d, f) for d in dirs) < tol, (x, y, z, dirs)
            n_cross += 1
    assert n_single > 20 and n_cross > 5


# --- signatures --------------------------------------------------------------------------------------

SHORE_DOC = ("Write SHORE-derived ODFs, peaks and scalars (canonical RAS+) in any\n"
             "supported format: ZVF, DSI Studio, dipy PAM5 or MRtrix3.")
SS3T_DOC = ("Write SS3T tissue maps (WM FOD SH, GM/CSF, WM peaks) in any\n"
            "supported format: ZVF, DSI Studio, dipy PAM5 or MRtrix3.")


def test_doc_strings_signatures_and_rows():
    assert _vistrel.shore_export.__doc__ == SHORE_DOC
    assert _vistrel.shore_export.__text_signature__ == (
        '(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None, fixel_container="nifti", '
        "lmax=None, dpvs=None, peaks=True, npeaks=5, peak_relative_threshold=0.5, peak_min_separation_deg=25.0, "
        'global_normalize=True, anisotropic_power=True, microstructure=True, units="um", outlier_factor=..., '
        "field_name=..., overwrite=False, n_threads=None)")
    assert _vistrel.ss3t_export.__doc__ == SS3T_DOC
    assert _vistrel.ss3t_export.__text_signature__ == (
        "(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, format=None, "
        'fixel_container="nifti", overwrite=False)')
    names = [n for n in vars(_vistrel) if not n.startswith("__")]
    assert names[names.index("shore_export") - 1] in ("shore_microstructure", "shore_predict")
    assert names[names.index("shore_export") + 1] == "response_from_text"
    assert names[-1] == "ss3t_export" and names[-2] == "mtnormalise"


@pytest.mark.parametrize("func, args, kwargs", [
    ("shore_export", (), {}),
    ("shore_export", ("a.zvf", 1, 2, 3), {}),
    ("shore_export", ("a.zvf", 1, 2, 3, 4, 5, 6), {}),
    ("shore_export", ("a.zvf", 1, 2, 3, 4), {"npeak": 2}),
    ("shore_export", ("a.zvf", 1, 2, 3, 4), {"path": 2}),
    ("ss3t_export", ("a.zvf",), {}),
    ("ss3t_export", tuple(range(11)), {}),
    ("ss3t_export", tuple(range(10)), {"wm": 1}),
])
def test_argument_errors_equal_the_interpreters(func, args, kwargs):
    f = getattr(_vistrel, func)
    expected = call_error(signature_oracle(f), args, kwargs)
    assert expected is not None and call_error(f, args, kwargs) == expected


def test_conversion_errors(tmp_path, multi):
    p, coeffs = multi
    a = (tmp_path / "x.zvf", coeffs, p.affine, RADIAL_ORDER, ZETA)
    cases = [
        ((tmp_path / "x.zvf", coeffs.astype(np.float64), p.affine, 6, ZETA), {}, TypeError, "argument 'coefficients'"),
        ((3,) + a[1:], {}, TypeError, "argument 'path'"),
        (a, {"mask": p.mask.astype(np.uint8)}, TypeError, "argument 'mask'"),
        (a, {"dpvs": [1]}, TypeError, "argument 'dpvs'"),
        (a, {"dpvs": {1: p.mask}}, TypeError, "argument 'dpvs'"),
        (a, {"dpvs": {"fa": p.mask}}, TypeError, "argument 'dpvs\\[\"fa\"\\]'"),
        (a, {"npeaks": -1}, OverflowError, "negative"),
        (a, {"lmax": 2.0}, TypeError, "argument 'lmax'"),
        (a, {"peaks": 1}, TypeError, "argument 'peaks'"),
        (a, {"units": b"um"}, TypeError, "argument 'units'"),
        ((str(tmp_path / "x\0.zvf"),) + a[1:], {}, ValueError, "embedded null byte"),
    ]
    for args, kwargs, exc, match in cases:
        with pytest.raises(exc, match=match):
            _vistrel.shore_export(*args, **kwargs)
    assert os.listdir(tmp_path) == []


def test_arguments_are_converted_in_signature_order(tmp_path, multi):
    # With several bad arguments the error names the first of them in the signature.
    p, coeffs = multi
    a = (tmp_path / "x.zvf", coeffs, p.affine, RADIAL_ORDER, ZETA)
    cases = [
        ({"lmax": 2.0, "dpvs": [1], "peaks": 1}, "argument 'lmax'"),
        ({"outlier_factor": "x", "field_name": 1, "overwrite": 1, "n_threads": "x"}, "argument 'outlier_factor'"),
        ({"peaks": 1, "npeaks": "x", "units": b"um"}, "argument 'peaks'"),
    ]
    for kwargs, match in cases:
        with pytest.raises(TypeError, match=match):
            _vistrel.shore_export(*a, **kwargs)
    assert os.listdir(tmp_path) == []


# --- the SHORE export --------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["out.zvf", "outdir"])
def test_shore_export_reads_back(tmp_path, multi, name):
    p, coeffs = multi
    fmt = None if name.endswith(".zvf") else "zvf-directory"
    header, files = shore_export(tmp_path / name, coeffs, p.affine, format=fmt)
    assert os.listdir(tmp_path) == [name]
    a = arrays(files)
    mask = coeffs.any(axis=3)  # the automatic mask: any non-zero coefficient
    n = int(mask.sum())
    assert list(header)[:4] == ["VOXEL_TO_RASMM", "DIMENSIONS", "NB_VOXELS", "NB_PEAKS"]
    assert header["VOXEL_TO_RASMM"] == p.affine.tolist() and header["DIMENSIONS"] == list(mask.shape)
    assert header["NB_VOXELS"] == n and header["SH_ORDER"] == 6 and header["SH_BASIS"] == "tournier07"
    assert header["CANONICAL_DENSE_REPRESENTATION"] == "sh"
    assert not {"SPHERE_ID", "NB_SPHERE_VERTICES"} & set(header)
    assert set(header["vistrel_microstructure_display"]["scalars"]) == set(MICRO)
    assert "vistrel_microstructure_outliers" in header
    np.testing.assert_array_equal(a["mask"], mask.ravel().astype(np.uint8))
    assert set(a) == {"mask", "offsets", "directions", "sh/coefficients", "dpv/anisotropic_power", "dpv/gfa",
                      "dpf/qa", "dpf/amplitude", "dpf/dispersion"} | {f"dpv/{m}" for m in MICRO}

    # The SH table is shore_odf_sh at the masked voxels, in C order, times one global scale ...
    ref = _vistrel.shore_odf_sh(coeffs, RADIAL_ORDER, ZETA, 6)[mask]
    sh = a["sh/coefficients"]
    assert sh.shape == (n, 28)
    scale = np.float32(sh[0, 0] / ref[0, 0])
    np.testing.assert_array_equal(sh, ref * scale)
    # ... that makes the largest QA on the hemisphere 1.
    amps = sample(sh, 6)
    qa = amps.max(axis=1) - amps.min(axis=1)
    assert qa.max() == pytest.approx(1.0, rel=1e-5)

    # GFA of the stored SH sampled on the hemisphere (the export sums in 32 bits: near-isotropic voxels
    # lose their last 1e-3 to cancellation).
    n_v = amps.shape[1]
    a64 = amps.astype(np.float64)
    s, s2 = a64.sum(axis=1), (a64 ** 2).sum(axis=1)
    gfa = np.sqrt(np.maximum(0, n_v / (n_v - 1) * (s2 - s * s / n_v) / s2))
    np.testing.assert_allclose(a["dpv/gfa"], gfa, rtol=1e-4, atol=2e-3)
    assert a["dpv/gfa"].max() > 0.2

    # Anisotropic power from the stored SH.
    sq = sh.astype(np.float64) ** 2
    power = sum(sq[:, l * (l + 1) // 2 - l: l * (l + 1) // 2 + l + 1].sum(axis=1) / (2 * l + 1) for l in (2, 4, 6))
    ap = np.where(power > 0, np.log(np.maximum(power, 1e-300)) - np.log(1e-5), 0)
    np.testing.assert_allclose(a["dpv/anisotropic_power"], np.maximum(ap, 0), rtol=1e-5)

    # Peaks: unit directions, at most 5 per voxel, per-peak QA with maximum 1, finite positive dispersion.
    peaks = peak_lists(header, a)
    assert header["NB_PEAKS"] > n and max(len(d) for d in peaks) <= 5
    np.testing.assert_allclose(np.linalg.norm(a["directions"], axis=1), 1, atol=1e-5)
    assert a["dpf/qa"].max() == 1.0 and a["dpf/qa"].min() >= 0
    assert np.all(np.isfinite(a["dpf/dispersion"])) and np.all(a["dpf/dispersion"] > 0)
    assert np.all(a["dpf/amplitude"] > 0)
    check_phantom_peaks(p, mask, peaks)

    # The microstructure maps: RTOP finite in every voxel, RTAP along the first peaks finite.
    assert np.all(np.isfinite(a["dpv/rtop"])) and np.all(a["dpv/rtop"] >= 0) and a["dpv/rtop"].max() > 0
    assert np.isfinite(a["dpv/rtap"][[len(d) > 0 for d in peaks]]).all()


def test_directory_and_archive_hold_the_same_bytes(tmp_path, multi):
    p, coeffs = multi
    _, d = shore_export(tmp_path / "d", coeffs, p.affine, format="zvf-directory", microstructure=False)
    _, z = shore_export(tmp_path / "z.zvf", coeffs, p.affine, microstructure=False)
    assert d == z


def test_same_bytes_for_any_thread_count(tmp_path, multi):
    p, coeffs = multi
    outs = [shore_export(tmp_path / f"t{n}", coeffs, p.affine, format="zvf-directory", n_threads=n)[1]
            for n in (1, 2, None)]
    assert outs[0] == outs[1] == outs[2]


def flip_x(affine, nx):
    """The same voxels stored with the x axis reversed (an LAS affine)."""
    flip = np.eye(4)
    flip[0, 0], flip[0, 3] = -1, nx - 1
    return affine @ flip


def test_las_input_gives_the_ras_result(tmp_path, multi):
    p, coeffs = multi
    fa = np.ascontiguousarray(np.random.default_rng(0).random(p.mask.shape, dtype=np.float32))
    kw = dict(format="zvf-directory", dpvs={"fa": fa}, microstructure=False)
    _, ras = shore_export(tmp_path / "ras", coeffs, p.affine, mask=p.mask, **kw)
    las_affine = flip_x(p.affine, p.mask.shape[0])
    assert las_affine[0, 0] < 0
    kw["dpvs"] = {"fa": fa[::-1]}
    header, las = shore_export(tmp_path / "las", coeffs[::-1], las_affine, mask=p.mask[::-1], **kw)
    assert header["VOXEL_TO_RASMM"] == p.affine.tolist()
    assert las == ras
    np.testing.assert_array_equal(arrays(las)["dpv/fa"], fa[p.mask])


def test_all_zero_volume_writes_an_empty_dataset(tmp_path):
    coeffs = np.zeros((4, 3, 2, 72), np.float32)
    for name, fmt in (("e.zvf", None), ("e", "zvf-directory")):
        header, files = shore_export(tmp_path / name, coeffs, np.eye(4), format=fmt)
        a = arrays(files)
        assert header["NB_VOXELS"] == 0 and header["NB_PEAKS"] == 0 and header["DIMENSIONS"] == [4, 3, 2]
        assert a["offsets"].tolist() == [0] and a["directions"].size == 0 and not a["mask"].any()
        assert a["sh/coefficients"].size == 0 and a["dpf/qa"].size == 0
        assert header["vistrel_microstructure_display"]["n_voxels"] == 0


def test_masks_nan_voxels_and_options(tmp_path, multi):
    p, coeffs = multi
    c = coeffs.copy()
    c[0, 0, 0, 3] = np.nan  # inside the automatic mask, a voxel of zeros is outside
    c[1, 0, 0] = 0
    header, files = shore_export(tmp_path / "a.zvf", c, p.affine, microstructure=False)
    a = arrays(files)
    assert a["mask"][0] == 1 and a["mask"][np.ravel_multi_index((1, 0, 0), c.shape[:3])] == 0

    # Without peaks: zero offsets, no directions, no per-peak arrays, no gfa; a caller map named gfa stays.
    mask = p.mask.copy()
    gfa = np.full(mask.shape, 7, np.float32)
    header, files = shore_export(tmp_path / "b.zvf", coeffs, p.affine, mask=mask, peaks=False, lmax=4,
                                 global_normalize=False, anisotropic_power=False, dpvs={"gfa": gfa}, units="mm",
                                 outlier_factor=None, field_name="odf")
    a = arrays(files)
    assert header["SH_ORDER"] == 4 and header["NB_PEAKS"] == 0 and "vistrel_microstructure_outliers" not in header
    assert a["offsets"].tolist() == [0] * (mask.sum() + 1)
    assert not any(k.startswith("dpf/") for k in a) and "dpv/anisotropic_power" not in a
    np.testing.assert_array_equal(a["dpv/gfa"], 7)
    np.testing.assert_array_equal(a["sh/odf"], _vistrel.shore_odf_sh(coeffs, RADIAL_ORDER, ZETA, 4)[mask])
    assert np.isnan(a["dpv/rtap"]).all()  # no peak directions for RTAP

    # With peaks, the computed gfa replaces a caller map of that name.
    _, files = shore_export(tmp_path / "c.zvf", coeffs, p.affine, mask=mask, dpvs={"gfa": gfa}, microstructure=False)
    assert arrays(files)["dpv/gfa"].max() <= 1


def test_radial_order_7_defaults_to_lmax_6(tmp_path):
    k = 1 + 1 + 6 + 6 + 15 + 15 + 28 + 28  # n = 0..7, even l <= n
    coeffs = np.zeros((2, 2, 2, k), np.float32)
    coeffs[0, 0, 0, 0] = 1
    _vistrel.shore_export(str(tmp_path / "a.zvf"), coeffs, np.eye(4), 7, ZETA)
    header, files = read_zvf(tmp_path / "a.zvf")
    assert header["SH_ORDER"] == 6 and arrays(files)["sh/coefficients"].shape == (1, 28)


def test_error_messages_in_order(tmp_path, multi):
    p, coeffs = multi
    m = p.mask
    path = tmp_path / "x.zvf"
    cases = [
        ((path, coeffs, p.affine, 6, ZETA), {"format": "ZVF-ARCHIVE"},
         'unknown output format "ZVF-ARCHIVE"; expected one of zvf-archive, zvf-directory, dsistudio-fz, '
         "dsistudio-fibgz, dipy-pam5, mrtrix-sh-image, mrtrix-fixel-dir"),
        ((tmp_path / "x", coeffs, p.affine, 6, ZETA), {"units": "cm"}, 'cannot infer the output format from "'),
        ((path, coeffs, p.affine, 6, ZETA), {"fixel_container": "MIF", "units": "cm"},
         "fixel_container must be 'nifti' or 'mif', got \"MIF\""),
        ((path, coeffs, np.eye(3), 6, ZETA), {"units": "cm"}, "affine must be 4x4, got [3, 3]"),
        ((path, coeffs, p.affine, 6, ZETA), {"units": "cm", "lmax": 5}, "units must be 'um' or 'mm', got \"cm\""),
        ((path, coeffs, p.affine, 6, ZETA), {"lmax": 5, "mask": m[1:]}, "lmax must be even, got 5"),
        ((path, coeffs, p.affine, 8, ZETA), {"lmax": 10},
         "lmax 10 exceeds radial_order 8; the SHORE basis has no \u2113 > radial_order blocks"),
        ((path, coeffs, p.affine, 6, ZETA), {"mask": m[1:]},
         "mask canonical shape [11, 12, 8] does not match coefficient spatial shape [12, 12, 8]"),
        ((path, coeffs, p.affine, 8, ZETA), {},
         "coefficients have 72 channels, but SHORE(radial_order=8, \u03b6=700) expects 145"),
        ((path, coeffs, p.affine, 10**8, ZETA), {"lmax": 2}, "coefficients have 72 channels, but SHORE(radial_order=100000000"),
        ((path, coeffs, p.affine, 6, ZETA), {"dpvs": {"fa": m[1:].astype(np.float32)}},
         'diagnostic DPV "fa" shape [11, 12, 8] does not match coefficient spatial shape [12, 12, 8]'),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            _vistrel.shore_export(*args, **kwargs)
        assert str(e.value).startswith(message), (str(e.value), message)
    assert os.listdir(tmp_path) == []


def test_refused_and_failed_writes_leave_the_target_untouched(tmp_path, multi):
    p, coeffs = multi
    kw = dict(microstructure=False, peaks=False)
    target = tmp_path / "t.zvf"
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match="^refusing to overwrite existing .*t.zvf — pass --overwrite to replace$"):
        _vistrel.shore_export(target, coeffs, p.affine, RADIAL_ORDER, ZETA, **kw)
    # A writer failure (an array name that would leave the dataset) with overwrite on.
    with pytest.raises(ValueError, match="^ZVF archive write: invalid argument: array or group name '../x'"):
        _vistrel.shore_export(target, coeffs, p.affine, RADIAL_ORDER, ZETA, overwrite=True,
                              dpvs={"../x": np.zeros(p.mask.shape, np.float32)}, **kw)
    tree = tmp_path / "tree"
    (tree / "keep").mkdir(parents=True)
    with pytest.raises(ValueError, match="^ZVF directory write: "):
        _vistrel.shore_export(tree, coeffs, p.affine, RADIAL_ORDER, ZETA, format="zvf-directory", overwrite=True,
                              field_name="a/../../b", **kw)
    assert target.read_bytes() == b"old" and os.listdir(tree) == ["keep"]
    assert sorted(os.listdir(tmp_path)) == ["t.zvf", "tree"]


def test_paths_as_users_type_them(tmp_path, multi, monkeypatch):
    p, coeffs = multi
    kw = dict(microstructure=False, peaks=False)
    monkeypatch.chdir(tmp_path)
    _vistrel.shore_export("rel.zvf", coeffs, p.affine, RADIAL_ORDER, ZETA, **kw)
    _vistrel.shore_export(pathlib.Path("sub") / "deep.zvf", coeffs, p.affine, RADIAL_ORDER, ZETA, **kw)
    _vistrel.shore_export(b"bytes.zvf", coeffs, p.affine, RADIAL_ORDER, ZETA, **kw)
    _vistrel.shore_export("dir/", coeffs, p.affine, RADIAL_ORDER, ZETA, format="zvf-directory", **kw)
    assert (tmp_path / "dir" / "header.json").is_file()
    _vistrel.shore_export("dir/", coeffs, p.affine, RADIAL_ORDER, ZETA, format="zvf-directory", overwrite=True, **kw)
    for bad in (".", "..", "/"):
        with pytest.raises(ValueError, match="^cannot write to .*: the path must end in a file or directory name$"):
            _vistrel.shore_export(bad, coeffs, p.affine, RADIAL_ORDER, ZETA, format="zvf-directory", overwrite=True,
                                  **kw)
    assert sorted(os.listdir(tmp_path)) == ["bytes.zvf", "dir", "rel.zvf", "sub"]
    # An absurd peak count is harmless (a voxel has at most one peak per hemisphere vertex).
    _vistrel.shore_export("many.zvf", coeffs, p.affine, RADIAL_ORDER, ZETA, npeaks=10**12, microstructure=False)


# --- the multi-tissue export -------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["mt.zvf", "mtdir"])
def test_ss3t_export_reads_back(tmp_path, single, name):
    p, fit, (wm, gm, csf) = single
    fmt = None if name.endswith(".zvf") else "zvf-directory"
    header, files = ss3t_export(tmp_path / name, single, format=fmt)
    a = arrays(files)
    m = p.mask
    assert header["SH_ORDER"] == fit["lmax_wm"] == 8 and header["SH_BASIS"] == "tournier07"
    assert header["CANONICAL_DENSE_REPRESENTATION"] == "sh" and header["NB_VOXELS"] == m.sum()
    assert set(a) == {"mask", "offsets", "directions", "sh/coefficients", "dpv/gm", "dpv/csf", "dpf/amplitude",
                      "dpf/dispersion"}
    np.testing.assert_array_equal(a["sh/coefficients"], fit["wm"][m])
    np.testing.assert_array_equal(a["dpv/gm"], fit["gm"][m])
    np.testing.assert_array_equal(a["dpv/csf"], fit["csf"][m])
    resp = header["ss3t_responses"]
    assert list(resp) == ["csf", "gm", "wm"]
    for key, (coeffs, lmax) in (("wm", wm), ("gm", gm), ("csf", csf)):
        assert list(resp[key]) == ["coeffs", "lmax"] and resp[key]["lmax"] == lmax
        assert resp[key]["coeffs"] == coeffs.tolist()
    peaks = peak_lists(header, a)
    assert max(len(d) for d in peaks) <= 5
    assert np.all(np.isfinite(a["dpf/dispersion"])) and np.all(a["dpf/dispersion"] > 0)
    # Each peak's amplitude is the FOD there (refined on the continuous function).
    fod = [float(tournier_basis(d[None], 8)[0] @ r) for d, r in zip(a["directions"], np.repeat(
        a["sh/coefficients"], np.diff(a["offsets"].astype(np.int64)), axis=0))]
    np.testing.assert_allclose(a["dpf/amplitude"], fod, rtol=1e-4, atol=1e-6)
    check_phantom_peaks(p, m, peaks)


def test_ss3t_las_threads_and_zero_fod(tmp_path, single):
    p, fit, (wm, gm, csf) = single
    _, ras = ss3t_export(tmp_path / "ras", single, format="zvf-directory")
    las_affine = flip_x(p.affine, p.mask.shape[0])
    flipped = {"wm": fit["wm"][::-1], "gm": fit["gm"][::-1], "csf": fit["csf"][::-1], "lmax_wm": 8}
    _vistrel.ss3t_export(str(tmp_path / "las"), las_affine, p.mask[::-1], flipped["wm"], flipped["gm"],
                         flipped["csf"], 8, wm, gm, csf, format="zvf-directory")
    assert read_zvf(tmp_path / "las")[1] == ras

    # A voxel whose WM FOD is zero has no peaks; an empty response gives "coeffs": [].
    w = fit["wm"].copy()
    x, y, z = np.argwhere(p.mask)[0]
    w[x, y, z] = 0
    empty = (np.zeros((0, 1)), 0)
    _vistrel.ss3t_export(str(tmp_path / "z.zvf"), p.affine, p.mask, w, fit["gm"], fit["csf"], 8, wm, empty, csf)
    header, files = read_zvf(tmp_path / "z.zvf")
    assert arrays(files)["offsets"][1] == 0
    assert header["ss3t_responses"]["gm"] == {"coeffs": [], "lmax": 0}


def test_ss3t_errors(tmp_path, single):
    p, fit, (wm, gm, csf) = single
    m = p.mask
    path = str(tmp_path / "e.zvf")

    def call(**over):
        a = dict(path=path, affine=p.affine, mask=m, wm=fit["wm"], gm=fit["gm"], csf=fit["csf"], lmax_wm=8,
                 wm_response=wm, gm_response=gm, csf_response=csf)
        a.update(over)
        with pytest.raises(ValueError) as e:
            _vistrel.ss3t_export(**a)
        return str(e.value)

    assert call(mask=m[1:]) == ("tissue volumes do not share spatial shape [11, 12, 8]: wm=[12, 12, 8, 45] "
                                "gm=[12, 12, 8, 1] csf=[12, 12, 8, 1]")
    assert call(wm=fit["wm"][..., :10]) == ("sphere sampling plan: format error: coefficient count 10 is not a "
                                            "feasible MRtrix SH cardinality")
    assert call(lmax_wm=6) == ("ZVF validation failed: format error: SH array 'coefficients' has 45 columns, expected "
                               "28 for order 6 (full_basis=false)")
    assert call(lmax_wm=10**15).startswith("ZVF validation failed: format error: SH array 'coefficients' has 45")
    assert call(path=str(tmp_path / "e.h5")).startswith('cannot infer the output format from "')
    with pytest.raises(TypeError, match="argument 'gm_response'"):
        _vistrel.ss3t_export(path, p.affine, m, fit["wm"], fit["gm"], fit["csf"], 8, wm, (gm[0],), csf)
    assert os.listdir(tmp_path) == []


# --- every output format -----------------------------------------------------------------------------

def open_output(path):
    """Opens an export with a reader we did not write; returns something that shows what it holds."""
    import gzip
    import io

    name = path.name.lower()
    if name.endswith((".fz", ".fib.gz")):
        import scipy.io

        return sorted(scipy.io.loadmat(io.BytesIO(gzip.decompress(path.read_bytes()))))
    if name.endswith(".pam5"):
        import h5py

        with h5py.File(path, "r") as f:
            return sorted(f["pam"].keys())
    if name.endswith((".nii", ".nii.gz")):
        import nibabel as nib

        return nib.load(path).shape
    if name.endswith(".mif"):
        return path.read_bytes()[:12]
    return sorted(os.listdir(path))


@pytest.mark.parametrize("name, fmt, expect", [
    ("x.fz", None, "dimension"),
    ("x.fib.gz", None, "dimension"),
    ("x.pam5", None, "peak_dirs"),
    ("x.mif", None, b"mrtrix image"),
    ("x.nii.gz", None, (12, 12, 8, 28)),
    ("fixels", "mrtrix-fixel-dir", "directions.nii"),
])
def test_every_format_is_written(tmp_path, multi, single, name, fmt, expect):
    p, coeffs = multi
    _vistrel.shore_export(tmp_path / name, coeffs, p.affine, RADIAL_ORDER, ZETA, format=fmt, microstructure=False)
    assert os.listdir(tmp_path) == [name]
    got = open_output(tmp_path / name)
    assert expect == got if isinstance(expect, (tuple, bytes)) else expect in got
    if name in ("x.pam5", "fixels"):
        sp, fit, (wm, gm, csf) = single
        _vistrel.ss3t_export(tmp_path / ("mt_" + name), sp.affine, sp.mask, fit["wm"], fit["gm"], fit["csf"], 8, wm,
                             gm, csf, format=fmt)
        assert sorted(os.listdir(tmp_path)) == sorted([name, "mt_" + name])

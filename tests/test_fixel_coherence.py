"""Fixel coherence of a principal-direction map and the check of the gradient table's axis convention."""

import inspect

import numpy as np
import pytest

import _vistrel as v
from conftest import call_error, signature_oracle
from vistrel.phantom import make_phantom

DOC = ("qc_fixel_coherence(principal_dir, fa, mask, affine, *, world_directions=False, quantile=0.1, "
       "angle_degrees=15.0, check_gradient_table=True, gradient_table_quantile=0.9, n_threads=None)\n--\n\n")
KEYS = ["chain_length_mm", "chain_weight_over_20mm", "coherence", "connected_voxels", "evaluated_voxels",
        "fa_threshold", "gradient_table", "options", "threshold_elasticity", "warnings", "gradient_table_ratio"]
WARNING = ("gradient table: the axis permutation/flip {} gives {} times longer fiber chains than the table as used "
           "(labels are in the axes of the RAS+-reoriented grid); check the bvec orientation")


def row(n, direction, fa=1.0, affine=None):
    """n masked voxels along the first axis with one direction and one FA."""
    pdir = np.zeros((n, 1, 1, 3), np.float32)
    pdir[..., :] = direction
    return pdir, np.full((n, 1, 1), fa, np.float32), np.ones((n, 1, 1), bool), np.eye(4) if affine is None else affine


def assert_same_report(a, b, rel=1e-6):
    assert list(a) == list(b)
    for key in a:
        x, y = a[key], b[key]
        if isinstance(x, dict):
            assert_same_report(x, y, rel)
        elif isinstance(x, float):
            assert y == pytest.approx(x, rel=rel), key
        else:
            assert x == y, key


# ---- registration, signature and arguments ---------------------------------------------------------------

def test_registered_at_row_six_with_its_doc_string():
    names = [n for n in vars(v) if not n.startswith("_")]
    assert names.index("qc_fixel_coherence") == names.index("qc_outlier_slices") + 1
    assert names.index("qc_columns") == names.index("qc_fixel_coherence") + 1
    head = DOC.split("\n--\n\n")[0]
    assert "qc_fixel_coherence" + v.qc_fixel_coherence.__text_signature__ == head
    assert "qc_fixel_coherence" + str(inspect.signature(v.qc_fixel_coherence)) == head
    assert v.qc_fixel_coherence.__doc__ is None


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1, 2, 3), {"affine": 4, "fa": 2}),
    ((1, 2, 3, 4), {"quantiles": 0.1}),
    ((), {"principal_dir": 1, "fa": 2, "mask": 3, "world_directions": True}),
])
def test_argument_errors_match_the_interpreter(args, kwargs):
    expected = call_error(signature_oracle(v.qc_fixel_coherence), args, kwargs)
    assert expected is not None
    with pytest.raises(TypeError) as e:
        v.qc_fixel_coherence(*args, **kwargs)
    assert str(e.value) == expected


def test_conversion_errors():
    pdir, fa, mask, affine = row(3, (1, 0, 0))
    for pos, bad, name in [(0, pdir.astype(np.float64), "principal_dir"), (1, fa[..., None], "fa"),
                           (2, mask.astype(np.uint8), "mask"), (3, affine.astype(np.float32), "affine")]:
        args = [pdir, fa, mask, affine]
        args[pos] = bad
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            v.qc_fixel_coherence(*args)
    for kw, value, exc in [("world_directions", 1, TypeError), ("check_gradient_table", "yes", TypeError),
                           ("quantile", "0.1", TypeError), ("n_threads", -1, OverflowError),
                           ("n_threads", 2.0, TypeError)]:
        with pytest.raises(exc):
            v.qc_fixel_coherence(pdir, fa, mask, affine, **{kw: value})
    with pytest.raises(ValueError, match=r"^affine must be 4x4, got \[3, 3\]$"):
        v.qc_fixel_coherence(pdir, fa, mask, np.eye(3))
    # NumPy scalars and bools are accepted.
    r = v.qc_fixel_coherence(pdir, fa, mask, affine, world_directions=np.bool_(True), quantile=np.float64(0.0),
                             n_threads=np.int64(1))
    assert r["options"]["quantile"] == 0.0


@pytest.mark.parametrize("pdir_shape,fa_shape,mask_shape", [
    ((4, 3, 2, 3), (4, 3, 3), (4, 3, 3)),
    ((4, 3, 3, 4), (4, 3, 3), (4, 3, 3)),
    ((4, 3, 3, 3), (4, 3, 3), (4, 3, 2)),
])
def test_grid_mismatch(pdir_shape, fa_shape, mask_shape):
    def fmt(s):
        return "[" + ", ".join(map(str, s)) + "]"
    with pytest.raises(ValueError) as e:
        v.qc_fixel_coherence(np.zeros(pdir_shape, np.float32), np.zeros(fa_shape, np.float32),
                             np.zeros(mask_shape, bool), np.eye(4))
    assert str(e.value) == (f"dimension mismatch: principal_dir {fmt(pdir_shape)}, fa {fmt(fa_shape)} and mask "
                            f"{fmt(mask_shape)} must share a grid (principal_dir with 3 channels)")


# ---- the report ------------------------------------------------------------------------------------------

EMPTY_CASES = {
    "empty mask": lambda p, f, m: (p, f, np.zeros_like(m)),
    "fa zero or negative": lambda p, f, m: (p, np.where(np.arange(f.size).reshape(f.shape) % 2, 0.0, -1.0)
                                            .astype(np.float32), m),
    "fa nan": lambda p, f, m: (p, np.full_like(f, np.nan), m),
    "fa inf": lambda p, f, m: (p, np.full_like(f, np.inf), m),
    "zero directions": lambda p, f, m: (np.zeros_like(p), f, m),
    "non-finite directions": lambda p, f, m: (np.where(p > 0, np.float32(np.inf), np.float32(np.nan)), f, m),
}


@pytest.mark.parametrize("case", EMPTY_CASES)
def test_no_usable_voxel_gives_an_empty_report(case):
    pdir, fa, mask, affine = row(5, (1, 0, 0))
    r = v.qc_fixel_coherence(*EMPTY_CASES[case](pdir, fa, mask), affine)
    assert list(r) == KEYS
    for key in ["coherence", "fa_threshold", "threshold_elasticity", "chain_length_mm", "chain_weight_over_20mm",
                "gradient_table_ratio"]:
        assert r[key] is None, key
    assert r["evaluated_voxels"] == r["connected_voxels"] == 0
    assert r["gradient_table"] == {"best": "012", "best_chain_length_mm": None, "current_chain_length_mm": None,
                                   "current_is_best": True}
    assert r["warnings"] == []


def test_straight_rows():
    along = v.qc_fixel_coherence(*row(6, (1, 0, 0)), quantile=0.0)
    assert list(along) == KEYS
    assert along["coherence"] == 1.0 and along["evaluated_voxels"] == along["connected_voxels"] == 6
    assert along["chain_length_mm"] == 5.0 and along["fa_threshold"] == 1.0
    assert along["gradient_table"] == {"best": "012", "best_chain_length_mm": 5.0, "current_chain_length_mm": 5.0,
                                       "current_is_best": True}
    assert along["warnings"] == [] and along["gradient_table_ratio"] == 1.0

    across = v.qc_fixel_coherence(*row(6, (0, 1, 0)), quantile=0.0)
    assert across["coherence"] == 0.0 and across["chain_length_mm"] == 0.0
    assert across["gradient_table"] == {"best": "102", "best_chain_length_mm": 5.0, "current_chain_length_mm": 0.0,
                                        "current_is_best": False}
    assert across["warnings"] == [WARNING.format("102", "n/a")]
    assert across["gradient_table_ratio"] is None


def test_options_are_echoed_widened_from_32_bits():
    r = v.qc_fixel_coherence(*row(3, (1, 0, 0)))
    assert list(r["options"]) == ["angle_degrees", "check_gradient_table", "gradient_table_quantile", "quantile"]
    assert r["options"] == {"angle_degrees": 15.0, "check_gradient_table": True,
                            "gradient_table_quantile": float(np.float32(0.9)), "quantile": 0.10000000149011612}
    r = v.qc_fixel_coherence(*row(3, (1, 0, 0)), quantile=1 / 3, angle_degrees=90, check_gradient_table=False,
                             gradient_table_quantile=7)
    assert r["options"] == {"angle_degrees": 90.0, "check_gradient_table": False, "gradient_table_quantile": 7.0,
                            "quantile": float(np.float32(1 / 3))}
    assert r["gradient_table"] is None and r["gradient_table_ratio"] is None and r["warnings"] == []


@pytest.mark.parametrize("kwargs,message", [
    ({"quantile": 1}, "threshold quantile must be within [0, 1), found 1"),
    ({"quantile": -0.5}, "threshold quantile must be within [0, 1), found -0.5"),
    ({"angle_degrees": 95.0}, "angle_degrees must be finite and within [0, 90], found 95"),
    ({"angle_degrees": float("nan"), "quantile": 2.0}, "angle_degrees must be finite and within [0, 90], found NaN"),
    ({"angle_degrees": 1e300}, "angle_degrees must be finite and within [0, 90], found inf"),
    ({"gradient_table_quantile": 1.5}, "threshold quantile must be within [0, 1), found 1.5"),
])
def test_invalid_settings(kwargs, message):
    with pytest.raises(ValueError) as e:
        v.qc_fixel_coherence(*row(3, (1, 0, 0)), **kwargs)
    assert str(e.value) == "fixel coherence: invalid argument: " + message


def test_singular_affine_fails_in_the_measures():
    with pytest.raises(ValueError) as e:
        v.qc_fixel_coherence(*row(3, (1, 0, 0), affine=np.diag([1.0, 0.0, 1.0, 1.0])))
    assert str(e.value) == "fixel coherence: format error: VOXEL_TO_RASMM has a singular linear part"


def test_world_directions_skip_the_rotation():
    # A grid of 2 x 1 x 3 mm voxels rotated by 30 degrees about z; fibres run along its first voxel axis.
    c, s = np.cos(np.pi / 6), np.sin(np.pi / 6)
    rot = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    affine = np.eye(4)
    affine[:3, :3] = rot @ np.diag([2.0, 1.0, 3.0])
    affine[:3, 3] = [5, -3, 2]
    shape = (7, 4, 3)
    world = np.zeros(shape + (3,), np.float32)
    world[...] = rot[:, 0]
    fa = np.linspace(0.2, 0.9, np.prod(shape), dtype=np.float32).reshape(shape)
    mask = np.ones(shape, bool)
    image = (world.astype(np.float64) @ rot).astype(np.float32)  # rot^-1 applied to each direction
    in_world = v.qc_fixel_coherence(world, fa, mask, affine, world_directions=True, quantile=0.0,
                                   gradient_table_quantile=0.0)
    in_image = v.qc_fixel_coherence(image, fa, mask, affine, quantile=0.0, gradient_table_quantile=0.0)
    assert_same_report(in_world, in_image)
    assert in_world["gradient_table"]["current_is_best"] and in_world["coherence"] == 1.0
    assert in_world["chain_length_mm"] == pytest.approx(12.0)  # rows of 7 voxels, 2 mm apart
    # World directions taken as image axes are rotated once more: off the rows, the chains shorten.
    assert v.qc_fixel_coherence(world, fa, mask, affine, quantile=0.0)["chain_length_mm"] < 8.0


def test_inputs_read_in_place_with_any_strides():
    pdir, fa, mask, affine = row(8, (1, 0.2, 0), fa=0.5)
    pdir[::2, ..., 1] *= -1
    ref = v.qc_fixel_coherence(pdir, fa, mask, affine, quantile=0.0)
    big = np.zeros((16, 1, 2, 6), np.float32)
    big[::2, :, ::2, ::2] = pdir
    fortran = np.asfortranarray(fa)
    assert v.qc_fixel_coherence(big[::2, :, ::2, ::2], fortran, mask, np.asfortranarray(affine),
                                quantile=0.0) == ref


# ---- the gradient-table check on the multi-shell phantom --------------------------------------------------

@pytest.fixture(scope="module")
def tracts():
    return make_phantom("multi_shell", shape=(20, 20, 14), white_matter="tracts")


def check(p, bvecs, data=None, mask=None, affine=None, **kwargs):
    """The tensor fit of the phantom with `bvecs` and the coherence report of its directions."""
    data, mask = (p.data, p.mask) if data is None else (data, mask)
    fit = v.dti_fit_restore(data, p.bvals, bvecs, mask)
    return fit, v.qc_fixel_coherence(fit["principal_dir"], fit["fa"], mask, p.affine if affine is None else affine,
                                     **kwargs)


@pytest.fixture(scope="module")
def acquired(tracts):
    return check(tracts, tracts.bvecs)[1]


def test_table_as_acquired_is_best(acquired):
    g = acquired["gradient_table"]
    assert g["best"] == "012" and g["current_is_best"]
    assert acquired["warnings"] == [] and acquired["gradient_table_ratio"] == 1.0
    assert acquired["coherence"] > 0.5 and acquired["chain_length_mm"] > 0


@pytest.mark.parametrize("change,undo", [
    (np.diag([-1.0, 1.0, 1.0]), "012fx"),
    (np.array([[0.0, 1, 0], [1, 0, 0], [0, 0, 1]]), "102"),
])
def test_changed_table_is_detected_with_the_label_that_undoes_it(tracts, acquired, change, undo):
    _, r = check(tracts, tracts.bvecs @ change.T)
    g = r["gradient_table"]
    assert g["best"] == undo and not g["current_is_best"]
    ratio = r["gradient_table_ratio"]
    assert ratio == g["best_chain_length_mm"] / g["current_chain_length_mm"] and ratio > 1.5
    assert r["warnings"] == [WARNING.format(undo, f"{ratio:.2f}")]
    assert r["chain_length_mm"] < acquired["chain_length_mm"]


def las(p):
    """The phantom's data and mask stored with the first voxel axis reversed (LAS), and their affine."""
    affine = p.affine.copy()
    affine[:, 0] *= -1
    affine[0, 3] = p.affine[0, 3] + p.affine[0, 0] * (p.data.shape[0] - 1)
    return np.ascontiguousarray(p.data[::-1]), np.ascontiguousarray(p.mask[::-1]), affine


def test_las_affine(tracts, acquired):
    data, mask, affine = las(tracts)
    flip_x = np.diag([-1.0, 1.0, 1.0])
    # The acquired table in the LAS image axes has its x sign reversed; then nothing is wrong.
    fit, r = check(tracts, tracts.bvecs @ flip_x, data, mask, affine)
    assert_same_report(r, acquired, rel=1e-4)
    # Given in world axes, the same directions give the same report.
    world = (fit["principal_dir"].astype(np.float64) @ flip_x).astype(np.float32)
    assert_same_report(v.qc_fixel_coherence(world, fit["fa"], mask, affine, world_directions=True), r)
    # Keeping the RAS table for the LAS image is an x flip.
    _, wrong = check(tracts, tracts.bvecs, data, mask, affine)
    assert wrong["gradient_table"]["best"] == "012fx" and wrong["gradient_table_ratio"] > 1.5


def test_same_report_for_any_thread_count(tracts):
    fit = v.dti_fit_restore(tracts.data, tracts.bvals, tracts.bvecs, tracts.mask)
    args = (fit["principal_dir"], fit["fa"], tracts.mask, tracts.affine)
    reports = [v.qc_fixel_coherence(*args, n_threads=n) for n in (1, 2, None)]
    assert reports[0] == reports[1] == reports[2]

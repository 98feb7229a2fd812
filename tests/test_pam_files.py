"""PAM5 files read by h5py and by dipy itself, checked against the ZVF datasets they were written from.
The tests that need dipy are skipped when it is not installed."""
import h5py
import numpy as np
import pytest

from cpp_fixtures import read_zvf_directory
from sh_oracle import tournier_sh

PER_PEAK = ("peak_values", "peak_indices", "qa", "dispersion")


def pam_group(path):
    with h5py.File(path, "r") as f:
        version = f.attrs["version"]
        group = {k: f["pam"][k][()] for k in f["pam"]}
    return (version.decode() if isinstance(version, bytes) else version), group


def orientation(affine):
    r = affine[:3, :3].copy()
    n = np.linalg.norm(r, axis=0)
    return np.where(n > 0, r / np.where(n > 0, n, 1), 0)


def voxel_frame(directions, affine):
    u = directions.astype(np.float64) @ orientation(affine)  # rows: R^T d
    n = np.linalg.norm(u, axis=1, keepdims=True)
    return np.where(n > 2.0 ** -23, u / np.where(n > 0, n, 1), 0)


def peaks_by_voxel(zvf):
    off = zvf["offsets"]
    return [(tuple(ijk), np.arange(off[v], off[v + 1])) for v, ijk in enumerate(np.argwhere(zvf["mask"]))]


def test_layout_fills_and_metadata(dsipam_files):
    version, pam = pam_group(dsipam_files / "pam_main.pam5")
    zvf = read_zvf_directory(dsipam_files / "pam_main.zvfdir")
    assert version == "0.0.1"
    assert set(pam) == {"sphere_vertices", "affine", "peak_dirs", "peak_values", "peak_indices", "qa", "dispersion",
                        "gfa", "md", "fa", "shm_coeff", "odf", "total_weight", "ang_thr"}
    dims = zvf["mask"].shape
    p = int(np.diff(zvf["offsets"]).max())
    expect = {"sphere_vertices": ("<f4", (362, 3)), "affine": ("<f8", (4, 4)), "peak_dirs": ("<f4", dims + (p, 3)),
              "peak_values": ("<f4", dims + (p,)), "peak_indices": ("<i4", dims + (p,)), "qa": ("<f4", dims + (p,)),
              "dispersion": ("<f4", dims + (p,)), "gfa": ("<f4", dims), "md": ("<f4", dims), "fa": ("<f4", dims),
              "shm_coeff": ("<f4", dims + (15,)), "odf": ("<f4", dims + (362,)), "total_weight": ("<f8", (1,)),
              "ang_thr": ("<f8", (1,))}
    for name, (dtype, shape) in expect.items():
        assert (pam[name].dtype.str, pam[name].shape) == (dtype, shape), name
    np.testing.assert_array_equal(pam["affine"], zvf["affine"])
    # SPHERE_ID differs from "dsistudio_odf8" in letter case: the built-in hemisphere.
    assert np.all(pam["sphere_vertices"][:, 2] >= 0)
    np.testing.assert_allclose(pam["sphere_vertices"][0], [-0.0914682, 0.9956908, 0.0152766], atol=1e-7)
    # PAM_METADATA wins over the extra key; an extra key that is not a number is ignored.
    assert pam["total_weight"].tolist() == [0.7] and pam["ang_thr"].tolist() == [60.0]

    filled = np.zeros(dims + (p,), bool)
    for ijk, ids in peaks_by_voxel(zvf):
        filled[ijk][:len(ids)] = True
        for name in PER_PEAK[:1] + PER_PEAK[2:]:
            np.testing.assert_array_equal(pam[name][ijk][:len(ids)], zvf["dpf"]["amplitude" if name == "peak_values"
                                                                               else name][ids])
    for name in PER_PEAK:
        empty = -1 if name == "peak_indices" else 0
        assert np.all(pam[name][~filled] == empty), name
    assert np.all(pam["peak_dirs"][~filled] == 0)
    for name in ("gfa", "md", "fa"):
        np.testing.assert_array_equal(pam[name][zvf["mask"]], zvf["dpv"][name])
        assert not pam[name][~zvf["mask"]].any()
    np.testing.assert_array_equal(pam["odf"][zvf["mask"]], zvf["odf"]["amplitudes"])
    assert not pam["odf"][~zvf["mask"]].any() and not pam["shm_coeff"][~zvf["mask"]].any()


@pytest.mark.parametrize("name", ["pam_main", "pam_flipx"])
def test_peak_directions_and_indices(dsipam_files, name):
    _, pam = pam_group(dsipam_files / f"{name}.pam5")
    zvf = read_zvf_directory(dsipam_files / f"{name}.zvfdir")
    sphere = pam["sphere_vertices"].astype(np.float64)
    u = voxel_frame(zvf["directions"], zvf["affine"])
    for ijk, ids in peaks_by_voxel(zvf):
        for j, o in enumerate(ids):
            dots = sphere @ u[o]
            idx = pam["peak_indices"][ijk][j]
            assert idx == np.argmax(np.abs(dots))
            sign = -1.0 if dots[idx] < 0 else 1.0
            np.testing.assert_array_equal(pam["peak_dirs"][ijk][j], (sign * pam["sphere_vertices"][idx]))
    if name == "pam_flipx":
        # A zero-length direction: vertex 0, sign +1.
        ijk, ids = peaks_by_voxel(zvf)[[len(i) > 0 for _, i in peaks_by_voxel(zvf)].index(True)]
        assert ids[0] == 0 and not zvf["directions"][0].any()
        assert pam["peak_indices"][ijk][0] == 0
        np.testing.assert_array_equal(pam["peak_dirs"][ijk][0], pam["sphere_vertices"][0])


def test_reused_indices_and_x_negated(dsipam_files):
    _, pam = pam_group(dsipam_files / "pam_reuse.pam5")
    zvf = read_zvf_directory(dsipam_files / "pam_reuse.zvfdir")
    assert "shm_coeff" not in pam  # full basis without SH_ORDER
    np.testing.assert_array_equal(pam["sphere_vertices"], np.fromfile(
        dsipam_files / "pam_reuse.zvfdir" / "sphere" / "vertices.3.float32", "<f4").reshape(-1, 3))
    d = zvf["directions"].astype(np.float64)
    for ijk, ids in peaks_by_voxel(zvf):
        np.testing.assert_array_equal(pam["peak_indices"][ijk][:len(ids)], zvf["dpf"]["pam_peak_index"][ids])
        for j, o in enumerate(ids):
            n = np.linalg.norm(d[o])
            want = [0, 0, 0] if n == 0 else np.array([-d[o][0], d[o][1], d[o][2]]) / n
            np.testing.assert_allclose(pam["peak_dirs"][ijk][j], want, atol=1e-7)
    assert not np.linalg.norm(d, axis=1).all()  # the zero direction is among them


def test_identity_legacy_sh_and_sphere_id(dsipam_files):
    _, pam = pam_group(dsipam_files / "pam_legacy.pam5")
    zvf = read_zvf_directory(dsipam_files / "pam_legacy.zvfdir")
    np.testing.assert_array_equal(pam["shm_coeff"][zvf["mask"]], zvf["sh"]["coefficients"])
    assert pam["shm_coeff"].shape[-1] == 28
    assert pam["sphere_vertices"].shape == (321, 3) and "odf" not in pam  # 642 ODF columns do not fit
    assert pam["total_weight"].tolist() == [2.0] and pam["ang_thr"].tolist() == [45.5]


def test_empty_mask_and_failed_write(dsipam_files):
    _, pam = pam_group(dsipam_files / "pam_empty.pam5")
    assert pam["peak_dirs"].shape == (2, 2, 3, 0, 3)
    assert all(pam[k].shape == (2, 2, 3, 0) for k in ("peak_values", "peak_indices"))
    assert pam["total_weight"].tolist() == [0.5] and pam["ang_thr"].tolist() == [60.0]
    version, partial = pam_group(dsipam_files / "pam_noamp.pam5")
    assert version == "0.0.1" and set(partial) == {"sphere_vertices", "affine"}


@pytest.mark.filterwarnings("ignore:The legacy descoteaux07 SH basis:PendingDeprecationWarning")
@pytest.mark.parametrize("name", ["pam_main", "pam_flipx"])
def test_sh_conversion_matches_in_dipy(dsipam_files, name):
    """dipy's own evaluation of "shm_coeff" (descoteaux07, legacy, voxel frame) on its own sphere
    equals the stored Tournier SH at the world directions R u."""
    pytest.importorskip("dipy")
    from dipy.core.sphere import Sphere
    from dipy.data import get_sphere
    from dipy.io.peaks import load_pam
    from dipy.reconst.shm import sh_to_sf

    pam = load_pam(str(dsipam_files / f"{name}.pam5"))
    zvf = read_zvf_directory(dsipam_files / f"{name}.zvfdir")
    sphere = get_sphere(name="repulsion724")
    ours = sh_to_sf(pam.shm_coeff[zvf["mask"]], sphere, sh_order_max=4, basis_type="descoteaux07", legacy=True)
    world = sphere.vertices @ orientation(zvf["affine"]).T
    want = tournier_sh(zvf["sh"]["coefficients"], world)
    np.testing.assert_allclose(ours, want, rtol=0, atol=4e-6 * np.abs(want).max())
    # The oracle agrees with dipy's own Tournier basis.
    dipy_tournier = sh_to_sf(zvf["sh"]["coefficients"], Sphere(xyz=world), sh_order_max=4, basis_type="tournier07",
                             legacy=False)
    np.testing.assert_allclose(dipy_tournier, want, rtol=0, atol=1e-5 * np.abs(want).max())


@pytest.mark.parametrize("name", ["pam_main", "pam_flipx", "pam_legacy", "pam_reuse", "pam_empty"])
def test_dipy_loads_the_peaks(dsipam_files, name):
    pytest.importorskip("dipy")
    from dipy.io.peaks import load_pam

    _, raw = pam_group(dsipam_files / f"{name}.pam5")
    pam = load_pam(str(dsipam_files / f"{name}.pam5"))
    for key in ("peak_dirs", "peak_values", "peak_indices", "affine", "gfa", "qa", "odf", "shm_coeff"):
        if key in raw:
            np.testing.assert_array_equal(getattr(pam, key), raw[key], err_msg=key)
    np.testing.assert_allclose(pam.sphere.vertices, raw["sphere_vertices"], atol=1e-6)  # dipy renormalises
    assert float(pam.total_weight) == raw["total_weight"][0] and float(pam.ang_thr) == raw["ang_thr"][0]

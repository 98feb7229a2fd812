"""shore_export and ss3t_export to the MRtrix3, DSI Studio and dipy formats, read back by tools we did not
write (MRtrix3's commands, nibabel, scipy, h5py, dipy) and checked against the ZVF dataset the same call
writes."""
import gzip
import io
import os
import shutil
import subprocess
import time

import numpy as np
import pytest

import _vistrel
from cpp_fixtures import read_zvf_directory
from sh_oracle import tournier_sh
from test_dsistudio_files import read_records
from test_exports import RADIAL_ORDER, ZETA, flip_x, multi, single  # noqa: F401 (fixtures)
from test_pam_files import orientation, pam_group, peaks_by_voxel, voxel_frame
from test_ss3t import angle_deg

AFFINE = np.array([[2.0, 0, 0, -11], [0, 2.5, 0, -14], [0, 0, 3, -9], [0, 0, 0, 1]])
EXPORTS = ["shore", "ss3t"]


def oblique():
    """AFFINE turned by 25 degrees about z."""
    c, s = np.cos(np.radians(25)), np.sin(np.radians(25))
    return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]) @ AFFINE


def export(kind, path, data, las=False, affine=AFFINE, **kw):
    """The SHORE or SS3T export of a phantom fit to `path`, stored along x reversed (LAS) if asked."""
    if kind == "shore":
        p, coeffs = data
        args = [coeffs]
        kw.setdefault("microstructure", False)
    else:
        p, fit, (wm, gm, csf) = data
        args = [fit["wm"], fit["gm"], fit["csf"]]
    mask = p.mask
    if las:
        affine, mask, args = flip_x(affine, mask.shape[0]), mask[::-1], [a[::-1] for a in args]
    if kind == "shore":
        _vistrel.shore_export(str(path), args[0], affine, RADIAL_ORDER, ZETA, mask=mask, **kw)
    else:
        _vistrel.ss3t_export(str(path), affine, mask, *args, 8, wm, gm, csf, **kw)


@pytest.fixture(scope="module", params=EXPORTS)
def stored(request, multi, single, tmp_path_factory):  # noqa: F811
    """(kind, phantom data, the ZVF directory of the RAS export)."""
    data = multi if request.param == "shore" else single
    out = tmp_path_factory.mktemp(request.param) / "zvf"
    export(request.param, out, data, format="zvf-directory")
    return request.param, data, read_zvf_directory(out)


def nifti(path):
    import nibabel as nib

    img = nib.load(str(path))
    return img, np.asarray(img.dataobj)


# --- MRtrix3 -----------------------------------------------------------------------------------------

needs_mrtrix = pytest.mark.skipif(shutil.which("mrinfo") is None, reason="MRtrix3 is not installed")


def mrtrix(*args):
    out = subprocess.run([*map(str, args), "-quiet", "-force"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def mrtrix_as_nifti(src, tmp_path):
    """MRtrix3's own reading of `src`, converted to NIfTI with the first axis fastest."""
    dst = tmp_path / (src.name.replace(".", "_") + "_conv.nii")
    ndim = len(mrtrix("mrinfo", src, "-size").split())
    mrtrix("mrconvert", src, dst, "-strides", ",".join(str(i + 1) for i in range(ndim)))
    return nifti(dst)


def dense(zvf, rows):
    """Per-voxel rows (in mask order) placed on the grid, zero elsewhere."""
    out = np.zeros(zvf["mask"].shape + rows.shape[1:], rows.dtype)
    out[zvf["mask"]] = rows
    return out


def assert_same_world_positions(img, values, ref_img, ref):
    """Every voxel of `values` holds what `ref` holds at the same world position."""
    ijk = np.indices(values.shape[:3]).reshape(3, -1)
    world = img.affine @ np.vstack([ijk, np.ones(ijk.shape[1])])
    there = (np.linalg.inv(ref_img.affine) @ world)[:3]
    np.testing.assert_allclose(there, np.round(there), atol=1e-5)
    there = tuple(np.round(there).astype(int))
    np.testing.assert_array_equal(values[tuple(ijk)].reshape(-1, *ref.shape[3:]), ref[there])


def first_peaks(zvf):
    """Per masked voxel: its grid position, SH row, directions and amplitudes as stored."""
    d, amp, sh = zvf["directions"], zvf["dpf"]["amplitude"], zvf["sh"]["coefficients"]
    return [(ijk, sh[v], d[ids], amp[ids]) for v, (ijk, ids) in enumerate(peaks_by_voxel(zvf))]


def stored_for(tmp_path, stored, turned):
    """kind, data, affine and the stored dataset of the grid (AFFINE or the oblique one)."""
    kind, data, zvf = stored
    if not turned:
        return kind, data, AFFINE, zvf
    export(kind, tmp_path / "zvf", data, affine=oblique(), format="zvf-directory")
    return kind, data, oblique(), read_zvf_directory(tmp_path / "zvf")


@needs_mrtrix
@pytest.mark.parametrize("las, turned", [(False, False), (True, False), (False, True)], ids=["ras", "las", "oblique"])
@pytest.mark.parametrize("name", ["sh.mif", "sh.mif.gz", "sh.nii", "sh.nii.gz"])
def test_mrtrix_reads_the_sh_image(tmp_path, stored, name, las, turned):
    kind, data, affine, zvf = stored_for(tmp_path, stored, turned)
    export(kind, tmp_path / name, data, las=las, affine=affine)
    assert sorted(os.listdir(tmp_path)) == sorted([name] + ["zvf"] * turned)
    path = tmp_path / name
    sh = zvf["sh"]["coefficients"]
    dims = list(zvf["mask"].shape) + [sh.shape[1]]
    # Always the canonical RAS grid, whatever the input's axis order.
    assert [int(v) for v in mrtrix("mrinfo", path, "-size").split()] == dims
    np.testing.assert_allclose([float(v) for v in mrtrix("mrinfo", path, "-spacing").split()][:3], [2, 2.5, 3])
    transform = np.array(mrtrix("mrinfo", path, "-transform").split(), float).reshape(4, 4)
    np.testing.assert_allclose(transform, affine @ np.diag([0.5, 0.4, 1 / 3, 1]), atol=1e-6)

    img, values = mrtrix_as_nifti(path, tmp_path)
    np.testing.assert_allclose(img.affine, affine, atol=1e-5)
    np.testing.assert_array_equal(values, dense(zvf, sh))

    # MRtrix3's SH evaluation at our peak directions gives our peak amplitudes (SS3T: the FOD there) and
    # the SH we stored (SHORE, whose peak amplitudes are on another scale).
    peaks = [v for v in first_peaks(zvf) if len(v[2])]
    picks = [peaks[i] for i in np.random.default_rng(0).choice(len(peaks), 40, replace=False)]
    np.savetxt(tmp_path / "dirs.txt", np.array([d[0] for _, _, d, _ in picks]))
    mrtrix("sh2amp", path, tmp_path / "dirs.txt", tmp_path / "amp.mif")
    _, amp = mrtrix_as_nifti(tmp_path / "amp.mif", tmp_path)
    got = np.array([amp[ijk][n] for n, (ijk, _, _, _) in enumerate(picks)])
    want = np.array([a[0] for _, _, _, a in picks]) if kind == "ss3t" else \
        np.array([tournier_sh(row, d[:1])[0] for _, row, d, _ in picks])
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6 * np.abs(want).max())

    # MRtrix3's own peak search finds our first peak.
    mrtrix("sh2peaks", path, tmp_path / "peaks.mif", "-num", "1")
    _, found = mrtrix_as_nifti(tmp_path / "peaks.mif", tmp_path)
    angles = [angle_deg(found[ijk][:3], d[0]) for ijk, _, d, a in peaks
              if len(d) == 1 or (len(d) > 1 and a[1] < 0.8 * a[0])]
    assert len(angles) > 20 and max(angles) < 3, max(angles)



@needs_mrtrix
@pytest.mark.parametrize("las", [False, True], ids=["ras", "las"])
def test_mrtrix_reads_the_fixel_directories(tmp_path, stored, las):
    kind, data, zvf = stored
    amp, off = zvf["dpf"]["amplitude"], zvf["offsets"]
    counts = np.diff(off)
    for container in ("nifti", "mif"):
        ext = ".nii" if container == "nifti" else ".mif"
        fx = tmp_path / container
        export(kind, fx, data, las=las, format="mrtrix-fixel-dir", fixel_container=container)
        assert {"index", "directions", "peak_amp"} <= {f.split(".")[0] for f in os.listdir(fx)}
        mrtrix("fixel2voxel", fx / ("peak_amp" + ext), "sum", tmp_path / "sum.mif")
        _, total = mrtrix_as_nifti(tmp_path / "sum.mif", tmp_path)
        want = dense(zvf, np.add.reduceat(np.append(amp, 0), off[:-1]) * (counts > 0))
        np.testing.assert_allclose(total, want, rtol=1e-6)
        mrtrix("fixel2peaks", fx, tmp_path / "dirs.mif", "-nan")
        _, dirs = mrtrix_as_nifti(tmp_path / "dirs.mif", tmp_path)
        assert dirs.shape == zvf["mask"].shape + (3 * counts.max(),)
        for ijk, ids in peaks_by_voxel(zvf):
            got = dirs[ijk].reshape(-1, 3)
            np.testing.assert_allclose(got[:len(ids)], zvf["directions"][ids], atol=1e-6)
            assert np.isnan(got[len(ids):]).all()

    # nibabel places every NIfTI-2 fixel image and the NIfTI-1 SH image at the positions of the MIF output.
    export(kind, tmp_path / "sh.nii", data, las=las)
    export(kind, tmp_path / "sh.mif", data, las=las)
    pairs = [("sh.nii", "sh.mif", 1)] + [(f"nifti/{n}.nii", f"mif/{n}.mif", 2)
                                          for n in ("index", "directions", "peak_amp")]
    for nii, mif, version in pairs:
        img, values = nifti(tmp_path / nii)
        assert img.header["sizeof_hdr"] == (348 if version == 1 else 540), nii
        assert_same_world_positions(img, values, *mrtrix_as_nifti(tmp_path / mif, tmp_path))


# --- DSI Studio --------------------------------------------------------------------------------------

@pytest.mark.parametrize("las", [False, True], ids=["ras", "las"])
@pytest.mark.parametrize("ext", [".fz", ".fib.gz"])
def test_dsistudio_files_through_the_exports(tmp_path, stored, ext, las):
    import scipy.io

    kind, data, zvf = stored
    path = tmp_path / ("out" + ext)
    export(kind, path, data, las=las)
    records = read_records(path)
    rec = {name: values for name, _, values in records}
    names = [name for name, _, _ in records]
    mat = scipy.io.loadmat(io.BytesIO(gzip.decompress(path.read_bytes())))
    assert set(names) == {n for n in mat if not n.startswith("__")}
    assert names[:6] == ["dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask"]
    assert names[6:8] == ["fa0", "index0"] and ("z0" in names) == (ext == ".fib.gz")
    X, Y, Z = dims = zvf["mask"].shape
    np.testing.assert_array_equal(rec["dimension"], [dims])
    np.testing.assert_allclose(rec["voxel_size"], [[2, 2.5, 3]])

    # The voxel DSI Studio reads for each voxel of the input grid: x and y run backwards (LPS), x already
    # does in an LAS input.
    def output_index(a, j, k):
        return (a if las else X - 1 - a) + X * ((Y - 1 - j) + Y * k)

    input_mask = zvf["mask"][::-1] if las else zvf["mask"]
    where = {}  # canonical (RAS) voxel -> output index
    for a, j, k in np.argwhere(input_mask):
        where[(X - 1 - a if las else a, j, k)] = output_index(a, j, k)
    mask = rec["mask"].ravel(order="F")
    assert set(np.flatnonzero(mask)) == set(where.values()) and mask.sum() == len(where)
    trans = rec["trans"].ravel(order="F").reshape(4, 4)
    verts = rec["odf_vertices"].T
    order = sorted(where.values())
    amp, d = zvf["dpf"]["amplitude"], zvf["directions"] * np.array([-1, -1, 1], np.float32)
    n_checked = 0
    for ijk, ids in peaks_by_voxel(zvf):
        o = where[ijk]
        np.testing.assert_allclose(trans @ [o % X, o // X % Y, o // (X * Y), 1], AFFINE @ [*ijk, 1], atol=1e-5)
        slot = order.index(o) if ext == ".fz" else o
        if len(ids):
            first = ids[np.argmax(amp[ids])]
            assert rec["fa0"][0, slot] == amp[first]
            assert rec["index0"][0, slot] == np.argmax(verts @ d[first])
            n_checked += 1
        else:
            assert rec["fa0"][0, slot] == 0
    assert n_checked > 50


# --- dipy PAM5 ---------------------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:The legacy descoteaux07 SH basis:PendingDeprecationWarning")
@pytest.mark.parametrize("las, turned", [(False, False), (True, False), (True, True)], ids=["ras", "las", "oblique"])
def test_pam5_through_the_exports(tmp_path, stored, las, turned):
    kind, data, affine, zvf = stored_for(tmp_path, stored, turned)
    export(kind, tmp_path / "out.pam5", data, las=las, affine=affine)
    version, pam = pam_group(tmp_path / "out.pam5")
    dims, sh = zvf["mask"].shape, zvf["sh"]["coefficients"]
    p = int(np.diff(zvf["offsets"]).max())
    assert version == "0.0.1"
    assert pam["peak_dirs"].shape == dims + (p, 3) and pam["peak_values"].shape == dims + (p,)
    np.testing.assert_allclose(pam["affine"], affine, rtol=0, atol=1e-12)  # LAS: canonical to the last bit
    sphere = pam["sphere_vertices"].astype(np.float64)
    u = voxel_frame(zvf["directions"], affine)
    filled = np.zeros(dims + (p,), bool)
    for ijk, ids in peaks_by_voxel(zvf):
        n = len(ids)
        filled[ijk][:n] = True
        np.testing.assert_array_equal(pam["peak_values"][ijk][:n], zvf["dpf"]["amplitude"][ids])
        np.testing.assert_array_equal(pam["peak_indices"][ijk][:n], np.argmax(np.abs(u[ids] @ sphere.T), axis=1))
    assert np.all(pam["peak_indices"][~filled] == -1) and not pam["peak_values"][~filled].any()

    pytest.importorskip("dipy")
    from dipy.data import get_sphere
    from dipy.io.peaks import load_pam
    from dipy.reconst.shm import sh_to_sf

    loaded = load_pam(str(tmp_path / "out.pam5"))
    np.testing.assert_array_equal(loaded.peak_dirs, pam["peak_dirs"])
    # dipy's evaluation of "shm_coeff" in the voxel frame equals our SH at the world directions R u.
    lmax = int(round((np.sqrt(8 * sh.shape[1] + 1) - 3) / 2))
    s = get_sphere(name="repulsion724")
    theirs = sh_to_sf(loaded.shm_coeff[zvf["mask"]], s, sh_order_max=lmax, basis_type="descoteaux07", legacy=True)
    want = tournier_sh(sh, s.vertices @ orientation(affine).T)
    np.testing.assert_allclose(theirs, want, rtol=0, atol=4e-6 * np.abs(want).max())


def test_same_export_gives_the_same_bytes_later(tmp_path, stored):
    """No file carries a write time: the same export a few seconds later is byte-identical."""
    kind, data = stored[0], stored[1]
    names = ["a.pam5", "a.fz", "a.fib.gz", "a.mif.gz", "a.nii.gz", "a.zvf"]
    for run in ("first", "second"):
        (tmp_path / run).mkdir()
        for name in names:
            export(kind, tmp_path / run / name, data)
        if run == "first":
            time.sleep(1.1)  # HDF5 and gzip keep times to the second
    for name in names:
        assert (tmp_path / "first" / name).read_bytes() == (tmp_path / "second" / name).read_bytes(), name


def test_failing_writer_names_its_stage_and_leaves_nothing(tmp_path, multi):  # noqa: F811
    p, coeffs = multi
    target = tmp_path / "old.pam5"
    target.write_bytes(b"old")
    for path, overwrite in ((tmp_path / "new.pam5", False), (target, True)):
        with pytest.raises(ValueError, match="^PAM5 write: invalid argument: no DPF named 'amplitude'$"):
            _vistrel.shore_export(path, coeffs, AFFINE, RADIAL_ORDER, ZETA, peaks=False, microstructure=False,
                                  overwrite=overwrite)
    assert os.listdir(tmp_path) == ["old.pam5"] and target.read_bytes() == b"old"

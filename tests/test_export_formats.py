"""shore_export and ss3t_export to the MRtrix3, DSI Studio and dipy formats, read back by tools we did not
write (MRtrix3's commands, nibabel, scipy, h5py, dipy) and checked against the ZVF dataset the same call
writes."""
import gzip
import io
import os
import shutil
import subprocess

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


def export(kind, path, data, las=False, **kw):
    """The SHORE or SS3T export of a phantom fit to `path`, stored along x reversed (LAS) if asked."""
    if kind == "shore":
        p, coeffs = data
        args = [coeffs]
        kw.setdefault("microstructure", False)
    else:
        p, fit, (wm, gm, csf) = data
        args = [fit["wm"], fit["gm"], fit["csf"]]
    affine, mask = AFFINE, p.mask
    if las:
        affine, mask, args = flip_x(AFFINE, mask.shape[0]), mask[::-1], [a[::-1] for a in args]
    if kind == "shore":
        _vistrel.shore_export(str(path), args[0], affine, RADIAL_ORDER, ZETA, mask=mask, **kw)
    else:
        _vistrel.ss3t_export(str(path), affine, mask, *args, 8, wm, gm, csf, **kw)
    return affine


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


@needs_mrtrix
@pytest.mark.parametrize("las", [False, True], ids=["ras", "las"])
@pytest.mark.parametrize("name", ["sh.mif", "sh.mif.gz", "sh.nii", "sh.nii.gz"])
def test_mrtrix_reads_the_sh_image(tmp_path, stored, name, las):
    kind, data, zvf = stored
    export(kind, tmp_path / name, data, las=las)
    assert os.listdir(tmp_path) == [name]
    path = tmp_path / name
    sh = zvf["sh"]["coefficients"]
    dims = list(zvf["mask"].shape) + [sh.shape[1]]
    # Always the canonical RAS grid, whatever the input's axis order.
    assert [int(v) for v in mrtrix("mrinfo", path, "-size").split()] == dims
    np.testing.assert_allclose([float(v) for v in mrtrix("mrinfo", path, "-spacing").split()][:3], [2, 2.5, 3])
    transform = np.array(mrtrix("mrinfo", path, "-transform").split(), float).reshape(4, 4)
    np.testing.assert_allclose(transform, AFFINE @ np.diag([0.5, 0.4, 1 / 3, 1]), atol=1e-6)

    img, values = mrtrix_as_nifti(path, tmp_path)
    np.testing.assert_allclose(img.affine, AFFINE, atol=1e-6)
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

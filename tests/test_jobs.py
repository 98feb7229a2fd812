"""The command-line jobs end to end on small phantoms written as NIfTI, read back with nibabel and
checked with MRtrix3's own readers where it is installed."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

import _vistrel
from vistrel import dti, gradcheck, io, phantom_files, qc, response, shore, ss3t
from vistrel.phantom import CSF, GM, WM_SINGLE, make_phantom

SHAPE = (20, 20, 12)
MRTRIX = shutil.which("sh2peaks") is not None and shutil.which("mrinfo") is not None
needs_mrtrix = pytest.mark.skipif(not MRTRIX, reason="MRtrix3 is not installed")
BIN = Path(sys.executable).parent


def run(main, argv, capsys):
    """Runs a console script's main in-process: (status, stdout, stderr)."""
    try:
        status = main([str(a) for a in argv])
    except SystemExit as e:  # argparse
        status = e.code
    out = capsys.readouterr()
    return status, out.out, out.err


def fsl(d):
    return ["--fslgrad", d / "dwi.bvec", d / "dwi.bval"]


def grad(d):
    return ["--grad", d / "dwi_grad.b"]


@pytest.fixture(scope="module")
def phantoms(tmp_path_factory):
    """Single- and multi-shell phantoms in three orientations: {(kind, orientation): directory}."""
    out = {}
    for kind in ("single_shell", "multi_shell"):
        for orientation in phantom_files.ORIENTATIONS:
            d = tmp_path_factory.mktemp(f"{kind}_{orientation}")
            phantom_files.phantom_pipeline(d, kind=kind, shape=SHAPE, noise_sigma=10.0, orientation=orientation,
                                           overwrite=True)
            out[kind, orientation] = d
    return out


def truth(kind, orientation):
    return phantom_files.orient(make_phantom(kind, shape=SHAPE, noise_sigma=10.0, seed=1), orientation)


def load(path):
    img = nib.load(str(path))
    return np.asarray(img.dataobj), img.affine


def to_ras(a, orientation):
    """A map of the oriented phantom back in the RAS phantom's voxel order."""
    return a[::-1] if orientation == "las" else a


# ------------------------------------------------------------------------------------------------ files and tables

@pytest.mark.parametrize("orientation", phantom_files.ORIENTATIONS)
def test_phantom_files_and_both_table_forms_give_the_world_directions(phantoms, orientation):
    d = phantoms["single_shell", orientation]
    ph = truth("single_shell", orientation)
    data, affine = load(d / "dwi.nii.gz")
    np.testing.assert_array_equal(data, ph.data)
    np.testing.assert_allclose(affine, ph.affine, atol=1e-6)
    np.testing.assert_array_equal(load(d / "mask.nii.gz")[0].astype(bool), ph.mask)
    world = np.where(np.linalg.norm(ph.bvecs, axis=1, keepdims=True) > 0, ph.bvecs, 0)
    vec_f, val_f = io.read_fsl_table(d / "dwi.bvec", d / "dwi.bval", affine)
    vec_m, val_m = io.read_mrtrix_table(d / "dwi_grad.b")
    np.testing.assert_allclose(vec_f, world, atol=1e-6)
    np.testing.assert_allclose(vec_m, world, atol=1e-12)
    np.testing.assert_array_equal(val_f, ph.bvals)
    np.testing.assert_array_equal(val_m, ph.bvals)


def test_fsl_bvecs_of_ras_and_las_storage_are_the_same_file(phantoms):
    # FSL's convention is radiological: the file does not change when only the storage order flips.
    a = np.loadtxt(phantoms["single_shell", "ras"] / "dwi.bvec")
    b = np.loadtxt(phantoms["single_shell", "las"] / "dwi.bvec")
    np.testing.assert_allclose(a, b, atol=1e-12)


@needs_mrtrix
@pytest.mark.parametrize("orientation", phantom_files.ORIENTATIONS)
def test_fsl_table_reads_as_mrtrix3_reads_it(phantoms, orientation):
    d = phantoms["single_shell", orientation]
    text = subprocess.run(["mrinfo", str(d / "dwi.nii.gz"), "-fslgrad", str(d / "dwi.bvec"), str(d / "dwi.bval"),
                           "-dwgrad", "-config", "BZeroThreshold", "50"],
                          capture_output=True, text=True, check=True).stdout
    theirs = np.array([[float(v) for v in line.split()] for line in text.strip().splitlines()])
    ours, bvals = io.read_fsl_table(d / "dwi.bvec", d / "dwi.bval", load(d / "dwi.nii.gz")[1])
    np.testing.assert_allclose(theirs[:, 3], bvals, rtol=1e-5)
    np.testing.assert_allclose(theirs[:, :3], ours, atol=1e-5)


# ------------------------------------------------------------------------------------------------ SS3T and SHORE

def peaks(sh_path, mask_path, tmp_path, n=2):
    """MRtrix3's sh2peaks on an SH image: (X, Y, Z, n, 3) world directions (NaN where none)."""
    out = tmp_path / f"peaks_{Path(sh_path).name}"
    subprocess.run(["sh2peaks", str(sh_path), str(out), "-num", str(n), "-mask", str(mask_path), "-quiet",
                    "-force"], check=True)
    p, _ = load(out)
    return p.reshape(p.shape[:3] + (n, 3))


def angles_to_truth(directions, ph, sel):
    """Angle (degrees) between the first peak and the phantom's fibre in the voxels `sel`."""
    d = directions[sel][:, 0]
    t = ph.fibre_dirs[sel][:, 0]
    cos = np.abs(np.sum(d * t, axis=1)) / np.maximum(np.linalg.norm(d, axis=1), 1e-12)
    return np.degrees(np.arccos(np.clip(np.nan_to_num(cos), 0, 1)))


@pytest.fixture(scope="module")
def ss3t_runs(phantoms, tmp_path_factory):
    """vistrel-ss3t-full (fit part) per orientation and table form: {(orientation, table): OUT path}."""
    out = {}
    for orientation in phantom_files.ORIENTATIONS:
        d = phantoms["single_shell", orientation]
        for form, table in (("fsl", fsl(d)), ("grad", grad(d))):
            o = tmp_path_factory.mktemp(f"ss3t_{orientation}_{form}") / "fod.mif"
            status = ss3t.main([str(a) for a in [d / "dwi.nii.gz", o, *table, "--no-export", "--quiet"]])
            assert status == 0
            out[orientation, form] = o
    return out


def test_ss3t_same_maps_in_every_orientation(ss3t_runs):
    ras = {t: load(ss3t.maps_beside(ss3t_runs["ras", "fsl"])[t])[0] for t in ("wm", "gm", "csf")}
    assert ras["wm"].shape == SHAPE + (45,)
    las = {t: load(ss3t.maps_beside(ss3t_runs["las", "fsl"])[t])[0][::-1] for t in ras}
    for t in ras:  # the same world frame: every value, SH coefficients included, is the same
        np.testing.assert_array_equal(las[t], ras[t])
    # A tilted acquisition samples the sphere at rotated directions, so the fit's constraints differ
    # slightly; the frame-free values (GM, CSF, WM l = 0) agree within a fraction of a percent.
    oblique = {t: load(ss3t.maps_beside(ss3t_runs["oblique", "fsl"])[t])[0] for t in ras}
    for a, b in ((oblique["wm"][..., 0], ras["wm"][..., 0]), (oblique["gm"], ras["gm"]), (oblique["csf"], ras["csf"])):
        np.testing.assert_allclose(a, b, atol=5e-3 * np.abs(b).max())


@pytest.mark.parametrize("orientation", phantom_files.ORIENTATIONS)
def test_fsl_and_mrtrix_tables_give_identical_ss3t_maps(ss3t_runs, orientation):
    for t in ("wm", "gm", "csf"):
        a = load(ss3t.maps_beside(ss3t_runs[orientation, "fsl"])[t])[0]
        b = load(ss3t.maps_beside(ss3t_runs[orientation, "grad"])[t])[0]
        if orientation == "oblique":  # the FSL route rotates the vectors: equal to rounding
            np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6 * np.abs(a).max())
        else:
            np.testing.assert_array_equal(a, b)


def test_ss3t_tissue_maps_match_the_phantom(ss3t_runs):
    ph = truth("single_shell", "ras")
    maps = {t: load(ss3t.maps_beside(ss3t_runs["ras", "fsl"])[t])[0] for t in ("wm", "gm", "csf")}
    wm0 = maps["wm"][..., 0]
    # Each region is dominated by its own tissue.
    for region, tissue in ((WM_SINGLE, wm0), (GM, maps["gm"]), (CSF, maps["csf"])):
        sel = ph.region == region
        share = np.median(tissue[sel] / (wm0 + maps["gm"] + maps["csf"])[sel])
        assert share > 0.6, (region, share)
    assert np.all(wm0[~ph.mask] == 0)


@needs_mrtrix
@pytest.mark.parametrize("orientation", phantom_files.ORIENTATIONS)
def test_ss3t_recovers_the_fibre_directions(phantoms, ss3t_runs, orientation, tmp_path):
    ph = truth("single_shell", orientation)
    d = phantoms["single_shell", orientation]
    p = peaks(ss3t.maps_beside(ss3t_runs[orientation, "fsl"])["wm"], d / "mask.nii.gz", tmp_path)
    ang = angles_to_truth(p, ph, ph.region == WM_SINGLE)
    assert np.median(ang) < 10 and np.mean(ang < 10) > 0.9, np.percentile(ang, [50, 90])


@needs_mrtrix
@pytest.mark.parametrize("orientation", phantom_files.ORIENTATIONS)
def test_shore_recovers_the_fibre_directions(phantoms, orientation, tmp_path):
    d = phantoms["multi_shell", orientation]
    out = tmp_path / "shore.zvf"
    status = shore.main([str(a) for a in [d / "dwi.nii.gz", out, *fsl(d), "--regularization", "l2", "--no-export",
                                          "--no-microstructure", "--quiet"]])
    assert status == 0
    coef, affine = load(tmp_path / "shore_coefficients.nii.gz")
    sidecar = json.loads((tmp_path / "shore_coefficients.json").read_text())
    assert sidecar["sidecar"]["bvec_frame"] == "world-ras" and sidecar["sidecar"]["dwi_shells"] == [1000, 2000, 3000]
    mask = load(d / "mask.nii.gz")[0].astype(bool)
    sh = _vistrel.shore_odf_sh(np.ascontiguousarray(coef, dtype=np.float32), 6, 700.0, 6, mask)
    io.save_nifti(tmp_path / "odf.nii.gz", sh, affine)
    ph = truth("multi_shell", orientation)
    ang = angles_to_truth(peaks(tmp_path / "odf.nii.gz", d / "mask.nii.gz", tmp_path), ph, ph.region == WM_SINGLE)
    assert np.median(ang) < 10 and np.mean(ang < 10) > 0.9, np.percentile(ang, [50, 90])


def test_shore_single_shell_message_is_true(phantoms, capsys):
    d = phantoms["single_shell", "ras"]
    status, _, err = run(shore.main, [d / "dwi.nii.gz", d / "x.zvf", *fsl(d), "--no-export", "--no-microstructure"],
                         capsys)
    last = err.strip().splitlines()[-1]  # after the progress lines
    assert status == 2 and last.startswith("vistrel-shore: fit error: 3D-SHORE needs")
    assert "--allow-single-shell" in last and "vistrel-ss3t-full" in last
    status, _, err = run(shore.main, [d / "dwi.nii.gz", d / "x.zvf", *fsl(d), "--no-export", "--no-microstructure",
                                      "--allow-single-shell", "--regularization", "l2"], capsys)
    assert status == 0 and "only the orientation information" in err
    assert (d / "x_coefficients.nii.gz").exists()


@pytest.mark.parametrize("options, named", [
    (["--alpha-mode", "alpha-ratio", "--alpha-ratio", "2"], "--alpha-ratio must lie in (0, 1), got 2"),
    (["--path-n-alphas", "1"], "--path-n-alphas must be ≥ 2, got 1"),
    (["--path-eps", "1.5"], "--path-eps must lie in (0, 1), got 1.5"),
    (["--slack", "-1"], "--slack must be ≥ 0, got -1"),
])
def test_shore_solver_messages_name_real_options(phantoms, capsys, tmp_path, options, named):
    d = phantoms["multi_shell", "ras"]
    status, _, err = run(shore.main, [d / "dwi.nii.gz", tmp_path / "s.zvf", *fsl(d), "--no-export",
                                      "--no-microstructure", *options], capsys)
    assert status == 2 and named in err
    assert not list(tmp_path.iterdir())


def test_every_option_the_module_messages_name_exists():
    helps = {}
    for name, main in (("response", response.main), ("ss3t", ss3t.main), ("shore", shore.main)):
        with pytest.raises(SystemExit) as e:
            import contextlib
            import io as stdio
            buf = stdio.StringIO()
            with contextlib.redirect_stdout(buf):
                main(["--help"])
        assert e.value.code == 0
        helps[name] = buf.getvalue()
    for option in ("--fa-wm-threshold", "--fiber-dominance-ratio", "--legacy-selection", "--overwrite"):
        assert option in helps["response"], option
    for option in ("--alpha-ratio", "--path-n-alphas", "--path-eps", "--slack", "--allow-single-shell",
                   "--overwrite"):
        assert option in helps["shore"], option
    assert "--responses" in helps["ss3t"] and "--no-normalise" in helps["ss3t"]


# ------------------------------------------------------------------------------------------------ responses, DTI, QC

def test_response_job_writes_mrtrix_responses_close_to_the_truth(phantoms, capsys, tmp_path):
    d = phantoms["single_shell", "las"]
    names = [tmp_path / f"{t}.txt" for t in ("wm", "gm", "csf")]
    status, out, _ = run(response.main, [d / "dwi.nii.gz", *names, *fsl(d), "--voxels", tmp_path / "vox"], capsys)
    assert status == 0 and "wrote responses" in out
    ph = truth("single_shell", "ras")
    wm, lmax = _vistrel.response_from_text(names[0].read_text())
    gm, _ = _vistrel.response_from_text(names[1].read_text())
    csf, _ = _vistrel.response_from_text(names[2].read_text())
    assert lmax == 8 and wm.shape == (2, 5)
    np.testing.assert_allclose(wm[:, 0], ph.responses["wm"][:2, 0], rtol=0.05)
    np.testing.assert_allclose(gm[:, 0], ph.responses["gm"][:2, 0], rtol=0.05)
    np.testing.assert_allclose(csf[:, 0], ph.responses["csf"][:2, 0], rtol=0.05)
    vox = load(tmp_path / "vox_wm.nii.gz")[0].astype(bool)
    assert vox.any() and np.all(truth("single_shell", "las").region[vox] == WM_SINGLE)


def test_legacy_selection_message_is_true(phantoms, capsys, tmp_path):
    d = phantoms["single_shell", "ras"]
    names = [tmp_path / f"{t}.txt" for t in ("wm", "gm", "csf")]
    status, _, err = run(response.main, [d / "dwi.nii.gz", *names, *fsl(d), "--legacy-selection",
                                         "--fa-wm-threshold", "0.999"], capsys)
    assert status == 2 and "lower --fa-wm-threshold (0.999) or --fiber-dominance-ratio (2)" in err
    assert not list(tmp_path.iterdir())
    status, _, _ = run(response.main, [d / "dwi.nii.gz", *names, *fsl(d), "--legacy-selection",
                                       "--fa-wm-threshold", "0.5"], capsys)
    assert status == 0


def test_ss3t_with_given_responses_and_refused_overwrite(phantoms, capsys, tmp_path):
    d = phantoms["single_shell", "ras"]
    names = [tmp_path / f"{t}.txt" for t in ("wm", "gm", "csf")]
    assert run(response.main, [d / "dwi.nii.gz", *names, *fsl(d)], capsys)[0] == 0
    out = tmp_path / "fod.nii.gz"
    argv = [d / "dwi.nii.gz", out, *fsl(d), "--responses", *names, "--no-export", "--no-normalise"]
    assert run(ss3t.main, argv, capsys)[0] == 0
    before = (tmp_path / "fod_wm.nii.gz").read_bytes()
    status, _, err = run(ss3t.main, argv, capsys)
    assert status == 2 and "refusing to overwrite existing" in err and "pass --overwrite to replace" in err
    assert run(ss3t.main, argv + ["--overwrite"], capsys)[0] == 0
    assert (tmp_path / "fod_wm.nii.gz").read_bytes() == before  # deterministic
    assert not [p for p in tmp_path.iterdir() if ".tmp." in p.name]


def test_dti_maps_same_in_ras_and_las(phantoms, tmp_path, capsys):
    maps = {}
    for orientation in ("ras", "las"):
        d = phantoms["single_shell", orientation]
        status, out, _ = run(dti.main, [d / "dwi.nii.gz", *grad(d), f"{tmp_path}/{orientation}/"], capsys)
        assert status == 0 and "wrote 6 tensor maps" in out
        maps[orientation] = {m: load(tmp_path / orientation / f"{m}.nii.gz")[0] for m in dti.MAPS}
    for m in dti.MAPS:
        np.testing.assert_array_equal(maps["las"][m][::-1], maps["ras"][m])
    ph = truth("single_shell", "ras")
    sel = ph.region == WM_SINGLE
    cos = np.abs(np.sum(maps["ras"]["principal_dir"][sel] * ph.fibre_dirs[sel][:, 0], axis=1))
    assert np.mean(cos > np.cos(np.radians(10))) > 0.9


def test_qc_job_report_tables_and_sidecar(phantoms, tmp_path, capsys):
    d = phantoms["single_shell", "ras"]
    status, _, _ = run(qc.main, [d / "dwi.nii.gz", *fsl(d), "--mask", d / "mask.nii.gz", tmp_path / "qc.json"],
                       capsys)
    assert status == 0
    report = json.loads((tmp_path / "qc.json").read_text())
    assert report["n_volumes"] == 66 and report["n_b0_volumes"] == 6 and report["dimensions"] == list(SHAPE)
    slices = (tmp_path / "qc_slices.tsv").read_text().splitlines()
    assert slices[0].split("\t") == ["volume", "slice", "bval", "ratio", "outlier"] and len(slices) == 1 + 66 * 12
    columns = [c["name"] for c in _vistrel.qc_columns()]
    header, row = (line.split("\t") for line in (tmp_path / "qc_qc.tsv").read_text().splitlines())
    assert header == columns and len(row) == 17
    values = dict(zip(header, row))
    assert values["dimension_x"] == "20" and values["voxel_size_x"] == "2" and values["n_dwi_volumes"] == "60"
    sidecar = json.loads((tmp_path / "qc_qc.json").read_text())
    assert sidecar["max_b"]["Units"] == "s/mm^2" and list(sidecar) == columns


# ------------------------------------------------------------------------------------------------ bad inputs

def write_bad_inputs(d, tmp):
    """Files for the bad-input table."""
    data, affine = load(d / "dwi.nii.gz")
    nib.save(nib.Nifti1Image(data[..., 0], affine), str(tmp / "3d.nii.gz"))
    bad = affine.copy()
    bad[0, 0] = np.nan
    img = nib.Nifti1Image(data, None)  # no affine: the header's own sform is saved
    img.header.set_sform(bad, code=1)
    nib.save(img, str(tmp / "nan_affine.nii"))
    (tmp / "short.bval").write_text(" ".join(["0"] + ["1000"] * 64) + "\n")
    vecs = np.loadtxt(d / "dwi.bvec")
    np.savetxt(tmp / "short.bvec", vecs[:, :-1])
    (tmp / "three_columns.b").write_text("1 0 0\n" * 66)
    (tmp / "a_file").write_text("")
    nib.save(nib.Nifti1Image(np.ones((4, 4, 4), np.uint8), affine), str(tmp / "small_mask.nii.gz"))


@pytest.mark.parametrize("job, argv, named", [
    (dti.main, ["{tmp}/missing.nii.gz", "{fsl}", "{tmp}/o_"], "missing.nii.gz"),
    (dti.main, ["{tmp}/3d.nii.gz", "{fsl}", "{tmp}/o_"], "3d.nii.gz"),
    (dti.main, ["{tmp}/nan_affine.nii", "{fsl}", "{tmp}/o_"], "nan_affine.nii"),
    (dti.main, ["{dwi}", "--fslgrad", "{d}/dwi.bvec", "{tmp}/short.bval", "{tmp}/o_"], "short.bval"),
    (dti.main, ["{dwi}", "--fslgrad", "{tmp}/short.bvec", "{d}/dwi.bval", "{tmp}/o_"], "short.bvec"),
    (dti.main, ["{dwi}", "--grad", "{tmp}/three_columns.b", "{tmp}/o_"], "three_columns.b"),
    (dti.main, ["{dwi}", "{fsl}", "--mask", "{tmp}/small_mask.nii.gz", "{tmp}/o_"], "small_mask.nii.gz"),
    (dti.main, ["{dwi}", "{fsl}", "{tmp}/a_file/o_"], "a_file"),
    (ss3t.main, ["{dwi}", "{fsl}", "{tmp}/a_file/fod.mif", "--no-export"], "a_file"),
    (ss3t.main, ["{dwi}", "{fsl}", "{tmp}/fod.mif", "--no-export", "--responses", "{tmp}/a_file", "{tmp}/a_file",
                 "{tmp}/a_file"], "a_file"),
    (qc.main, ["{dwi}", "{fsl}", "{d}/dwi.bval"], "--overwrite"),
    (dti.main, ["{dwi}", "{fsl}", "{tmp}/o_", "--nthreads", "0"], "--nthreads"),
    (dti.main, ["{dwi}", "{tmp}/o_"], "--fslgrad"),
])
def test_bad_input_is_one_line_and_status_2(phantoms, tmp_path, capsys, job, argv, named):
    d = phantoms["single_shell", "ras"]
    write_bad_inputs(d, tmp_path)
    before = sorted(os.listdir(tmp_path))
    args = []
    for a in argv:
        if a == "{fsl}":
            args += fsl(d)
        else:
            args.append(a.format(tmp=tmp_path, dwi=d / "dwi.nii.gz", d=d))
    status, _, err = run(job, args + ["--quiet"], capsys)
    assert status == 2
    assert named in err and "Traceback" not in err
    assert len(err.strip().splitlines()) == 1, err
    assert sorted(os.listdir(tmp_path)) == before


# ------------------------------------------------------------------------------------------------ console scripts

def test_console_scripts_are_installed_and_map_errors(tmp_path):
    for name in ("vistrel-response", "vistrel-ss3t-full", "vistrel-shore", "vistrel-dti", "vistrel-qc",
                 "vistrel-gradcheck", "vistrel-phantom"):
        assert (BIN / name).exists(), name
    r = subprocess.run([BIN / "vistrel-dti", tmp_path / "none.nii", "--grad", tmp_path / "g.b", tmp_path / "o"],
                       capture_output=True, text=True)
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert r.stderr.splitlines()[-1] == f"vistrel-dti: DWI {tmp_path / 'none.nii'}: no such file"


def test_ctrl_c_exits_130_and_leaves_no_file(tmp_path):
    proc = subprocess.Popen([BIN / "vistrel-phantom", tmp_path / "ph", "--shape", "96", "96", "60", "--noise", "0"],
                            stderr=subprocess.PIPE, text=True)  # about a second of work
    line = proc.stderr.readline()  # "building the phantom ..."
    assert "building the phantom" in line
    proc.send_signal(signal.SIGINT)
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == 130
    assert "Traceback" not in err and err == ""
    assert not (tmp_path / "ph").exists() or not list((tmp_path / "ph").iterdir())


def test_interrupted_write_leaves_neither_target_nor_temporary(tmp_path, monkeypatch):
    real_save = nib.save

    def save_then_interrupt(img, path):
        real_save(img, path)
        raise KeyboardInterrupt

    monkeypatch.setattr(nib, "save", save_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        io.save_nifti(tmp_path / "x.nii.gz", np.zeros((2, 2, 2), np.float32), np.eye(4))
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------------------------------------------ later module steps

@pytest.mark.skipif(not hasattr(_vistrel, "qc_fixel_coherence"), reason="qc_fixel_coherence not in this build")
def test_gradcheck_flags_an_x_flipped_bvecs_file(tmp_path, capsys):
    # Oblique bundles: on fibres along the grid axes an x flip changes no fitted direction's course.
    d = tmp_path / "tracts"
    phantom_files.phantom_pipeline(d, shape=SHAPE, noise_sigma=10.0, white_matter="tracts")
    status, out, _ = run(gradcheck.main, [d / "dwi.nii.gz", *fsl(d)], capsys)
    assert status == 0 and "OK" in out
    vecs = np.loadtxt(d / "dwi.bvec")
    vecs[0] = -vecs[0]
    np.savetxt(tmp_path / "flipped.bvec", vecs)
    status, out, _ = run(gradcheck.main, [d / "dwi.nii.gz", "--fslgrad", tmp_path / "flipped.bvec",
                                          d / "dwi.bval"], capsys)
    assert status == 3 and "SUSPECT" in out and "fx" in out


@pytest.mark.skipif(not hasattr(_vistrel, "ss3t_export"), reason="ss3t_export not in this build")
def test_ss3t_full_exports_an_mrtrix_sh_image(phantoms, tmp_path, capsys):
    d = phantoms["single_shell", "las"]
    out = tmp_path / "fod.mif"
    status, _, _ = run(ss3t.main, [d / "dwi.nii.gz", out, *fsl(d)], capsys)
    assert status == 0 and out.exists()
    wm = load(tmp_path / "fod_wm.nii.gz")[0]
    if MRTRIX:
        r = subprocess.run(["mrinfo", str(out), "-size"], capture_output=True, text=True, check=True)
        assert r.stdout.split() == [str(s) for s in SHAPE + (wm.shape[3],)]


@pytest.mark.skipif(not (hasattr(_vistrel, "shore_export") and hasattr(_vistrel, "shore_microstructure")),
                    reason="shore_export / shore_microstructure not in this build")
def test_shore_full_export_and_propagator_maps(phantoms, tmp_path, capsys):
    import zipfile

    d = phantoms["multi_shell", "ras"]
    out = tmp_path / "shore.zvf"
    status, _, _ = run(shore.main, [d / "dwi.nii.gz", out, *fsl(d), "--regularization", "l2"], capsys)
    assert status == 0 and zipfile.is_zipfile(out)
    ph = truth("multi_shell", "ras")
    for s in shore.SCALARS:
        m = load(tmp_path / f"shore_{s}.nii.gz")[0]
        assert np.all(m[~ph.mask] == 0)
    rtop = load(tmp_path / "shore_rtop.nii.gz")[0]
    # Slower diffusion, higher return-to-origin probability: white matter above CSF.
    assert np.nanmedian(rtop[ph.region == WM_SINGLE]) > np.nanmedian(rtop[ph.region == CSF])


# The glue to the export steps, checked now against stand-ins with the exact signatures of the
# module functions (a wrong keyword or argument count fails as it would with the real ones).

def fake_ss3t_export(calls):
    def ss3t_export(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *,
                    format=None, fixel_container="nifti", overwrite=False):
        calls.append(dict(locals()))
        Path(path).write_bytes(b"export")
    return ss3t_export


def fake_shore_export(calls):
    def shore_export(path, coefficients, affine, radial_order, zeta, mask=None, *, format=None,
                     fixel_container="nifti", lmax=None, dpvs=None, peaks=True, npeaks=5, peak_relative_threshold=0.5,
                     peak_min_separation_deg=25.0, global_normalize=True, anisotropic_power=True, microstructure=True,
                     units="um", outlier_factor=10.0, field_name="coefficients", overwrite=False, n_threads=None):
        calls.append(dict(locals()))
        Path(path).write_bytes(b"export")
    return shore_export


def fake_shore_microstructure(calls):
    def shore_microstructure(coefficients, radial_order, zeta, mask, directions=None, *, units="um",
                             outlier_factor=10.0, n_threads=None):
        calls.append(dict(locals()))
        return {s: np.full(mask.shape, i + 1, np.float32) * mask for i, s in enumerate(shore.SCALARS)}
    return shore_microstructure


def test_ss3t_export_gets_the_written_maps_and_the_responses(phantoms, tmp_path, monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(_vistrel, "ss3t_export", fake_ss3t_export(calls), raising=False)
    d = phantoms["single_shell", "oblique"]
    out = tmp_path / "fod.fib.gz"
    status, stdout, _ = run(ss3t.main, [d / "dwi.nii.gz", out, *fsl(d), "--quiet", "--overwrite"], capsys)
    assert status == 0 and out.read_bytes() == b"export" and len(calls) == 1
    c = calls[0]
    wm, affine = load(tmp_path / "fod_wm.nii.gz")
    np.testing.assert_array_equal(c["wm"], wm)
    np.testing.assert_array_equal(c["gm"], load(tmp_path / "fod_gm.nii.gz")[0])
    np.testing.assert_allclose(c["affine"], affine, atol=1e-6)
    assert c["lmax_wm"] == 8 and c["wm_response"][1] == 8 and c["gm_response"][1] == 0 and c["overwrite"]
    np.testing.assert_array_equal(c["mask"], load(d / "mask.nii.gz")[0].astype(bool))
    # Without --format and without an inferable extension the job stops before any work.
    status, _, err = run(ss3t.main, [d / "dwi.nii.gz", tmp_path / "fod.h5", *fsl(d), "--quiet"], capsys)
    assert status == 2 and "cannot infer the output format" in err and len(calls) == 1
    status, _, err = run(ss3t.main, [d / "dwi.nii.gz", tmp_path / "fod_dir", *fsl(d), "--quiet", "--format",
                                     "zvf-directory"], capsys)
    assert status == 0 and calls[1]["format"] == "zvf-directory"


def test_shore_export_and_propagator_maps_glue(phantoms, tmp_path, monkeypatch, capsys):
    exports, micro = [], []
    monkeypatch.setattr(_vistrel, "shore_export", fake_shore_export(exports), raising=False)
    monkeypatch.setattr(_vistrel, "shore_microstructure", fake_shore_microstructure(micro), raising=False)
    d = phantoms["multi_shell", "las"]
    out = tmp_path / "shore.pam5"
    status, _, _ = run(shore.main, [d / "dwi.nii.gz", out, *grad(d), "--regularization", "l2", "--npeaks", "3",
                                    "--units", "mm", "--quiet"], capsys)
    assert status == 0 and out.exists()
    e, m = exports[0], micro[0]
    coef = load(tmp_path / "shore_coefficients.nii.gz")[0]
    np.testing.assert_array_equal(e["coefficients"], coef)
    assert (e["radial_order"], e["zeta"], e["npeaks"], e["units"], e["microstructure"]) == (6, 700.0, 3, "mm", True)
    assert m["directions"].shape == coef.shape[:3] + (3,) and m["units"] == "mm"
    ph = truth("multi_shell", "las")
    sel = ph.region == WM_SINGLE
    cos = np.abs(np.sum(m["directions"][sel] * ph.fibre_dirs[sel][:, 0], axis=1))
    assert np.mean(cos > np.cos(np.radians(10))) > 0.9  # RTAP/RTPP directions in the coefficients' frame
    for i, s in enumerate(shore.SCALARS):
        np.testing.assert_array_equal(load(tmp_path / f"shore_{s}.nii.gz")[0], (i + 1) * ph.mask.astype(np.float32))


def test_pipelines_are_reachable_under_the_names_the_messages_use():
    import vistrel

    assert vistrel.ss3t_pipeline is ss3t.ss3t_pipeline and vistrel.shore_pipeline is shore.shore_pipeline
    assert vistrel.response_pipeline is response.response_pipeline and vistrel.dti_pipeline is dti.dti_pipeline
    with pytest.raises(AttributeError):
        vistrel.no_such_pipeline


def test_integer_dwi_with_scaling_is_read_as_its_float_values(phantoms, tmp_path):
    d = phantoms["single_shell", "ras"]
    data, affine = load(d / "dwi.nii.gz")
    img = nib.Nifti1Image(np.round(data / 2).astype(np.int16), affine)
    img.header.set_slope_inter(2.0, 0.0)
    nib.save(img, str(tmp_path / "int.nii.gz"))
    nib.save(nib.Nifti1Image((np.round(data / 2) * 2).astype(np.float32), affine), str(tmp_path / "float.nii.gz"))
    for name in ("int", "float"):
        dti.dti_pipeline(tmp_path / f"{name}.nii.gz", tmp_path / name, fslgrad=(d / "dwi.bvec", d / "dwi.bval"))
    np.testing.assert_array_equal(load(tmp_path / "int_fa.nii.gz")[0], load(tmp_path / "float_fa.nii.gz")[0])


@pytest.mark.parametrize("name", [".hidden.nii.gz", "plain.nii", "sub.v1.nii.gz"])
def test_outputs_by_any_name_read_back(tmp_path, name):
    a = np.arange(24, dtype=np.float32).reshape(2, 3, 4)
    io.save_nifti(tmp_path / "deeper" / name, a, np.diag([2.0, 2.0, 2.0, 1.0]))
    np.testing.assert_array_equal(load(tmp_path / "deeper" / name)[0], a)
    assert os.listdir(tmp_path / "deeper") == [name]


def test_ctrl_c_during_a_long_fit_ends_the_job_at_once(tmp_path):
    phantom_files.phantom_pipeline(tmp_path, shape=(32, 32, 20), noise_sigma=20.0)
    proc = subprocess.Popen([BIN / "vistrel-ss3t-full", tmp_path / "dwi.nii.gz", tmp_path / "out" / "fod.mif",
                             "--grad", tmp_path / "dwi_grad.b", "--no-export", "--nthreads", "1"],
                            stderr=subprocess.PIPE, text=True)
    seen = []
    for line in proc.stderr:
        seen.append(line)
        if "SS3T-CSD fit" in line:
            break
    time.sleep(0.5)  # inside the module call
    sent = time.perf_counter()
    proc.send_signal(signal.SIGINT)
    err = "".join(seen) + proc.stderr.read()
    assert proc.wait(timeout=60) == 130 and time.perf_counter() - sent < 5.0
    assert "Traceback" not in err and "SS3T-CSD fit (" in err and "done" not in err.split("SS3T-CSD fit")[-1]
    assert not (tmp_path / "out").exists() or not list((tmp_path / "out").iterdir())

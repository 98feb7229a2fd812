"""The whole single-shell job on files: `vistrel-ss3t-full` (read, responses, fit, normalise, export)
against the MRtrix3 chain `dwi2response dhollander` + `dwi2fod msmt_csd` (WM + CSF, the two tissues
single-shell data let it separate) + `mtnormalise` on the same NIfTI files, the same mask and the
same number of threads (one, then all cores). Both are timed as the commands a user runs, start-up
included, each up to its last file written: ours ends with the exported WM FOD (.mif, read by
MRtrix3's sh2peaks for the accuracy line) and the NIfTI maps beside it."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import ensure_mrtrix, timed  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import WM_SINGLE, make_phantom  # noqa: E402
from vistrel.phantom_files import phantom_pipeline  # noqa: E402

SHAPE = (32, 32, 20)
SIGMA = 20.0
BIN = pathlib.Path(sys.executable).parent


def first_peak_error(sh_path, mask_path, ph, tmp) -> str:
    """Median and 90th percentile of the angle between sh2peaks' first peak and the phantom's fibre in
    single-fibre white matter."""
    import nibabel as nib

    out = tmp / "peaks.nii"
    subprocess.run(["sh2peaks", str(sh_path), str(out), "-num", "1", "-mask", str(mask_path), "-force", "-quiet"],
                   check=True)
    # MRtrix3 keeps the input's strides, which NIfTI stores as permuted axes: back to the phantom's RAS order.
    d = np.asarray(nib.as_closest_canonical(nib.load(out)).dataobj)[ph.region == WM_SINGLE]
    t = ph.fibre_dirs[ph.region == WM_SINGLE][:, 0]
    cos = np.abs(np.sum(d * t, axis=1)) / np.maximum(np.linalg.norm(d, axis=1), 1e-12)
    ang = np.degrees(np.arccos(np.clip(np.nan_to_num(cos), 0, 1)))
    return f"median {np.median(ang):.1f} deg, p90 {np.percentile(ang, 90):.1f} deg"


def main():
    if not ensure_mrtrix():
        print("MRtrix3 not available; nothing to compare against")
        return
    if not hasattr(_vistrel, "ss3t_export"):
        print("ss3t_export is not in this build: vistrel-ss3t-full cannot run end to end")
        return
    ph = make_phantom("single_shell", shape=SHAPE, noise_sigma=SIGMA, seed=1)
    n_vox = int(ph.mask.sum())
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        phantom_pipeline(tmp, kind="single_shell", shape=SHAPE, noise_sigma=SIGMA, seed=1)
        dwi, mask = tmp / "dwi.nii.gz", tmp / "mask.nii.gz"
        fsl = ["-fslgrad", str(tmp / "dwi.bvec"), str(tmp / "dwi.bval")]
        print(f"phantom single_shell {SHAPE}: {n_vox} mask voxels, {ph.data.shape[3]} volumes, noise sigma {SIGMA}; "
              "vistrel-ss3t-full end to end: read, responses, fit, normalise, .mif export, NIfTI maps")

        def ours(n):
            cmd = [str(BIN / "vistrel-ss3t-full"), str(dwi), str(tmp / "ours.mif"), "--fslgrad", str(tmp / "dwi.bvec"),
                   str(tmp / "dwi.bval"), "--mask", str(mask), "--nthreads", str(n), "--overwrite", "--quiet"]
            return lambda: subprocess.run(cmd, check=True)

        def theirs(n):
            common = ["-nthreads", str(n), "-force", "-quiet"]

            def chain():
                subprocess.run(["dwi2response", "dhollander", str(dwi), str(tmp / "wm.txt"), str(tmp / "gm.txt"),
                                str(tmp / "csf.txt"), "-mask", str(mask), *fsl, *common], check=True,
                               stderr=subprocess.DEVNULL)
                # Single-shell data carry two b-values: msmt_csd can separate two tissues (with GM as a
                # third it returns GM = 0, and mtnormalise then fails on a zero balance factor).
                subprocess.run(["dwi2fod", "msmt_csd", str(dwi), str(tmp / "wm.txt"), str(tmp / "wm.mif"),
                                str(tmp / "csf.txt"), str(tmp / "csf.mif"), "-mask", str(mask), *fsl, *common],
                               check=True, stderr=subprocess.DEVNULL)
                subprocess.run(["mtnormalise", str(tmp / "wm.mif"), str(tmp / "wm_n.mif"), str(tmp / "csf.mif"),
                                str(tmp / "csf_n.mif"), "-mask", str(mask), *common], check=True,
                               stderr=subprocess.DEVNULL)
            return chain

        cores = os.cpu_count() or 1
        print(f"  {'threads':<8} {'vistrel-ss3t-full':>18} {'MRtrix3 chain':>14} {'ratio':>8}")
        for n in sorted({1, cores}):
            t_ours, _ = timed(ours(n), repeat=2)
            t_mr, _ = timed(theirs(n), repeat=2)
            print(f"  {n:<8} {t_ours:17.2f}s {t_mr:13.2f}s {t_mr / t_ours:7.2f}x   (target >= 3x)")
        ours_err = first_peak_error(tmp / "ours.mif", mask, ph, tmp)  # the export, as MRtrix3 reads it
        print(f"  first-peak error in single-fibre WM: vistrel {ours_err}; "
              f"MRtrix3 {first_peak_error(tmp / 'wm_n.mif', mask, ph, tmp)}")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

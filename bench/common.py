"""Shared helpers of the benchmarks: timing, optional peer installs and the result table."""

from __future__ import annotations

import importlib
import os
import shutil
import subprocess
import sys
import time


def timed(fn, repeat: int = 1):
    """Best wall time of `repeat` runs and the last result."""
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def ensure_pip(module: str, package: str | None = None):
    """Imports `module`, pip-installing `package` into this environment first if it is missing."""
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", package or module])
        return importlib.import_module(module)


def ensure_mrtrix() -> bool:
    """True when MRtrix3's commands are on PATH, installing Debian's mrtrix3 if needed."""
    if shutil.which("mrconvert"):
        return True
    if os.geteuid() == 0:
        subprocess.call("apt-get install -y -qq mrtrix3 >/dev/null 2>&1 || "
                        "(apt-get update -qq && apt-get install -y -qq mrtrix3 >/dev/null)", shell=True)
    return shutil.which("mrconvert") is not None


def report(title: str, rows):
    """rows: (name, seconds) pairs; the first row is ours, ratios are peer / ours."""
    print(title)
    ours = rows[0][1]
    for name, secs in rows:
        ratio = "" if name == rows[0][0] else f"  ratio {secs / ours:8.2f}x"
        print(f"  {name:<40} {secs:9.3f} s{ratio}")


def write_mrtrix_inputs(p, folder):
    """Writes the phantom `p` as MRtrix3 reads it: dwi.nii, mask.nii and grad.b (x y z b rows, the
    directions in scanner space) in `folder` (a pathlib.Path)."""
    import nibabel as nib
    import numpy as np

    nib.save(nib.Nifti1Image(p.data, p.affine), folder / "dwi.nii")
    nib.save(nib.Nifti1Image(p.mask.astype(np.uint8), p.affine), folder / "mask.nii")
    np.savetxt(folder / "grad.b", np.column_stack([p.bvecs, p.bvals]), fmt="%.10g")

"""Shared helpers of the benchmarks: timing, optional peer installs and the result table."""

from __future__ import annotations

import ctypes
import gc
import importlib
import multiprocessing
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


def _status_kb(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/self/status")


def _nbytes(value) -> int:
    if hasattr(value, "nbytes"):
        return int(value.nbytes)
    if isinstance(value, dict):
        return sum(_nbytes(v) for v in value.values())
    if isinstance(value, (list, tuple)):
        return sum(_nbytes(v) for v in value)
    return 0


def peak_beyond(fn):
    """Runs fn() once; returns (result, bytes): the process's peak resident memory during the call
    beyond what it held before (the inputs among it) and beyond the arrays fn() returned. Freed
    memory is handed back to the system first, so reusing it does not hide a peak."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current resident size
    before = _status_kb("VmRSS")
    out = fn()
    peak = _status_kb("VmHWM")
    return out, max(0, (peak - before) * 1024 - _nbytes(out))


def _peak_of(build, args):
    warm_up, call = build(*args)
    warm_up()
    return peak_beyond(call)[1]


def peak_in_fresh_process(build, *args) -> int:
    """peak_beyond of a call made in a new interpreter, so that memory an earlier call left with the
    allocator hides nothing. build(*args) (a module-level function) makes the inputs there and returns
    (warm_up, call): warm_up() runs first (a small call, so that one-time set-up is not counted)."""
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(_peak_of, (build, args))


def one_voxel(mask):
    """A mask with only the first voxel of `mask`: the warm-up call of a peak measurement."""
    import numpy as np

    one = np.zeros_like(mask)
    one[tuple(np.argwhere(mask)[0])] = True
    return one


def masked_copy_bytes(mask, values_per_voxel: int, itemsize: int = 4) -> int:
    """Bytes of the copy a fit makes of what it reads: `values_per_voxel` values of every mask voxel."""
    return int(mask.sum()) * values_per_voxel * itemsize


def report_memory(label: str, extra: int, input_bytes: int, floor_bytes: int, target: float = 0.5):
    """One line: the peak beyond input and output as a ratio of the input, beside the target and the
    masked-copy floor (the copy of the masked voxels' values, which every fit must make)."""
    print(f"  {label}: peak beyond input and output {extra / 2**20:6.2f} MB = {extra / input_bytes:.3f}x of its "
          f"{input_bytes / 2**20:.2f} MB input (target <= {target}x); masked-copy floor {floor_bytes / 2**20:.2f} MB "
          f"= {floor_bytes / input_bytes:.3f}x")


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

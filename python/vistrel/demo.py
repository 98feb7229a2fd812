"""The demo: build the phantom and run every module function on it, printing what happened."""

from __future__ import annotations

import time

import numpy as np

import _vistrel
from vistrel.phantom import make_phantom


def _step(title, fn):
    t = time.perf_counter()
    out = fn()
    print(f"  {title:<28} {time.perf_counter() - t:7.3f} s")
    return out


def main(argv) -> int:
    if not argv or argv[0] != "demo":
        print("usage: python -m vistrel demo")
        return 2
    print(f"vistrel {_vistrel.version()}")
    ph = make_phantom("multi_shell", shape=(24, 24, 16), noise_sigma=20.0, seed=1)
    x, y, z, n = ph.data.shape
    print(f"phantom: {x}x{y}x{z} voxels, {n} volumes, b-values {sorted(set(ph.bvals.tolist()))}, "
          f"{int(ph.mask.sum())} voxels in the brain mask")
    mask = _step("b0_mask", lambda: _vistrel.b0_mask(ph.data, ph.bvals))
    agree = float((mask == ph.mask).mean())
    print(f"    b=0 mask: {int(mask.sum())} voxels, {100 * agree:.1f}% agree with the phantom's mask")
    rot = _step("affine_rotation", lambda: _vistrel.affine_rotation(ph.affine))
    print(f"    rotation of the affine: {'identity' if np.allclose(rot, np.eye(3)) else rot.tolist()}")
    return 0

"""mtnormalise against MRtrix3's `mtnormalise` on the same three tissue maps.

The maps are synthetic: an ellipsoidal brain with smoothly varying WM/GM/CSF composition, a
45-coefficient WM FOD stack (l = 0 term first), a smooth multiplicative bias field, arbitrary
tissue scales and mild noise. Both tools get the same maps (MRtrix3 reads them as NIfTI files
written with nibabel) and the same options: order 3, 15 outer and 7 balance iterations, the
default target. The agreement of the two estimated fields (up to one global factor) is printed
as a check that both solved the same problem.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

import numpy as np

import common

SHAPE = (96, 96, 60)
N_COEFS = 45


def tissue_maps(shape=SHAPE, seed=0):
    rng = np.random.default_rng(seed)
    i, j, k = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    r = np.sqrt(i ** 2 + j ** 2 + (1.1 * k) ** 2)
    mask = r < 0.9
    csf = np.clip(1.0 - r / 0.25, 0, 1) + np.clip((r - 0.8) / 0.1, 0, 1)
    gm = np.clip(1.0 - np.abs(r - 0.7) / 0.15, 0, 1) + 0.2 * (1 + np.sin(6 * i) * np.cos(5 * j)) / 2
    wm = np.clip(1.0 - csf - gm, 0.02, 1)
    total = wm + gm + csf
    wm, gm, csf = wm / total, gm / total, csf / total
    bias = np.exp(0.25 * i - 0.2 * j ** 2 + 0.15 * i * k + 0.1 * k ** 3)
    noise = lambda: rng.lognormal(0, 0.05, shape)
    fod = np.empty(shape + (N_COEFS,), np.float32)
    fod[..., 0] = 0.28 * 1.8 * wm * bias * noise()
    fod[..., 1:] = rng.normal(0, 0.02, shape + (N_COEFS - 1,)) * (wm * bias)[..., None]
    gm_map = (0.28 * 0.6 * gm * bias * noise()).astype(np.float32)
    csf_map = (0.28 * 1.3 * csf * bias * noise()).astype(np.float32)
    return fod, gm_map, csf_map, mask, bias


def main() -> int:
    import _vistrel

    nib = common.ensure_pip("nibabel")
    wm, gm, csf, mask, bias = tissue_maps()
    print(f"maps {SHAPE}, WM {N_COEFS} coefficients, {int(mask.sum())} mask voxels, {os.cpu_count()} cores")

    t_ours, (ow, og, oc, diag) = common.timed(lambda: _vistrel.mtnormalise(wm, gm, csf, mask), repeat=3)
    rows = [("vistrel mtnormalise (in memory)", t_ours)]

    if not common.ensure_mrtrix():
        print("MRtrix3 not available: peer skipped")
        common.report("mtnormalise", rows)
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        affine = np.diag([2.0, 2.0, 2.0, 1.0])
        paths = {}
        for name, arr in [("wm", wm), ("gm", gm), ("csf", csf), ("mask", mask.astype(np.uint8))]:
            paths[name] = os.path.join(tmp, f"{name}.nii")
            nib.save(nib.Nifti1Image(arr, affine), paths[name])
        field_path = os.path.join(tmp, "field.nii")
        cmd = ["mtnormalise", paths["wm"], os.path.join(tmp, "wm_n.nii"), paths["gm"], os.path.join(tmp, "gm_n.nii"),
               paths["csf"], os.path.join(tmp, "csf_n.nii"), "-mask", paths["mask"], "-order", "3",
               "-niter", "15,7", "-check_norm", field_path, "-force", "-quiet"]
        t_mrtrix, _ = common.timed(lambda: subprocess.run(cmd, check=True), repeat=2)
        rows.append(("MRtrix3 mtnormalise (NIfTI in/out)", t_mrtrix))
        theirs = np.asarray(nib.load(field_path).dataobj, dtype=np.float64)

    common.report("mtnormalise", rows)
    ours = diag["bias_field"].astype(np.float64)
    ratio_fields = (ours / theirs)[mask]
    ratio_truth = (ours / bias)[mask]
    print(f"  field agreement with MRtrix3 over the mask (ours/theirs): spread {np.ptp(ratio_fields) / ratio_fields.mean():.2e}")
    print(f"  field vs applied bias over the mask (ours/truth):          spread {np.ptp(ratio_truth) / ratio_truth.mean():.2e}")
    print(f"  balance factors (WM, GM, CSF): {', '.join(f'{b:.4f}' for b in diag['balance_factors'])}")
    print(f"  ratio MRtrix3 / ours: {t_mrtrix / t_ours:.2f}x (target >= 1)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""vistrel-phantom: the built-in phantom as files the jobs read: a NIfTI series with its FSL bvals and
bvecs, the same table in MRtrix form, and the brain mask."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import numpy as np

from vistrel import cli
from vistrel.io import bvals_text, check_outputs, fsl_bvecs_text, mrtrix_table_text, save_nifti, save_text
from vistrel.phantom import make_phantom

PROG = "vistrel-phantom"
ORIENTATIONS = ("ras", "las", "oblique")
FILES = {"dwi": "dwi.nii.gz", "bvals": "dwi.bval", "bvecs": "dwi.bvec", "grad": "dwi_grad.b", "mask": "mask.nii.gz"}


def oblique_rotation() -> np.ndarray:
    """30 degrees about z, then 20 degrees about x: an acquisition tilted against the scanner axes."""
    a, b = np.radians(30.0), np.radians(20.0)
    rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    return rx @ rz


def orient(ph, orientation: str):
    """The phantom stored in another orientation, describing the same object: "las" reverses the first
    voxel axis (the affine's first column points left); "oblique" tilts the whole acquisition. The
    returned phantom's `bvecs` and `fibre_dirs` are in world RAS."""
    if orientation == "ras":
        return ph
    affine = ph.affine.copy()
    if orientation == "las":
        flip = lambda a: np.ascontiguousarray(a[::-1])  # noqa: E731
        affine[:3, 3] += affine[:3, 0] * (ph.data.shape[0] - 1)
        affine[:3, 0] = -affine[:3, 0]
        return dataclasses.replace(
            ph, data=flip(ph.data), mask=flip(ph.mask), region=flip(ph.region), wm_fraction=flip(ph.wm_fraction),
            gm_fraction=flip(ph.gm_fraction), csf_fraction=flip(ph.csf_fraction), fibre_dirs=flip(ph.fibre_dirs),
            n_fibres=flip(ph.n_fibres), affine=affine)
    if orientation == "oblique":
        rot = oblique_rotation()
        affine[:3] = rot @ affine[:3]
        return dataclasses.replace(ph, affine=affine, bvecs=ph.bvecs @ rot.T, fibre_dirs=ph.fibre_dirs @ rot.T)
    raise ValueError(f"orientation must be one of {', '.join(ORIENTATIONS)}, got {orientation!r}")


def phantom_pipeline(outdir, *, kind="single_shell", shape=(24, 24, 16), noise_sigma=20.0, seed=1,
                     orientation="ras", white_matter="quadrants", overwrite=False, progress=None):
    """Writes the phantom into `outdir`: dwi.nii.gz, dwi.bval, dwi.bvec (FSL), dwi_grad.b (MRtrix
    x y z b in world coordinates) and mask.nii.gz. Returns the paths written. `white_matter` as in
    `make_phantom`."""
    progress = progress or cli.QuietProgress()
    if kind not in ("single_shell", "multi_shell"):
        raise ValueError(f"kind must be single_shell or multi_shell, got {kind!r}")
    if len(shape) != 3 or min(shape) < 4 or int(np.prod(shape)) > 256 ** 3:
        raise ValueError(f"shape must be three sizes from 4 up to 256^3 voxels in all, got {list(shape)}")
    if not (noise_sigma >= 0 and np.isfinite(noise_sigma)):
        raise ValueError(f"noise sigma must be a finite number >= 0, got {noise_sigma}")
    out = Path(outdir)
    paths = {k: str(out / name) for k, name in FILES.items()}
    check_outputs(paths.values(), overwrite)
    ph = progress.step("building the phantom", lambda: orient(
        make_phantom(kind, shape=tuple(int(s) for s in shape), noise_sigma=noise_sigma, seed=seed,
                     white_matter=white_matter), orientation))
    return [save_nifti(paths["dwi"], ph.data, ph.affine),
            save_text(paths["bvals"], bvals_text(ph.bvals)),
            save_text(paths["bvecs"], fsl_bvecs_text(ph.bvecs, ph.affine)),
            save_text(paths["grad"], mrtrix_table_text(ph.bvecs, ph.bvals)),
            save_nifti(paths["mask"], ph.mask, ph.affine)]


def main(argv=None) -> int:
    p = cli.parser(PROG, "Write the built-in phantom (an ellipsoidal brain with crossing white-matter fibres, "
                         "grey matter and\nCSF, Rician noise) into OUTDIR: dwi.nii.gz, dwi.bval and dwi.bvec "
                         "(FSL), dwi_grad.b (MRtrix)\nand mask.nii.gz.")
    p.add_argument("outdir", metavar="OUTDIR", help="output directory (created when missing)")
    p.add_argument("--kind", choices=("single_shell", "multi_shell"), default="single_shell",
                   help="single_shell: 6 b=0 + 60 directions at b=1000 (for vistrel-ss3t-full, default); "
                        "multi_shell: 6 b=0 + 3 x 32 directions at b=1000, 2000, 3000 (for vistrel-shore)")
    p.add_argument("--shape", type=cli.positive_int, nargs=3, default=[24, 24, 16], metavar=("X", "Y", "Z"),
                   help="grid size (default: 24 24 16)")
    p.add_argument("--noise", type=cli.number, default=20.0, metavar="SIGMA",
                   help="Rician noise sigma, 0 for none (default: 20; white-matter b=0 signal is 1000)")
    p.add_argument("--seed", type=cli.count, default=1, help="noise seed (default: 1)")
    p.add_argument("--orientation", choices=ORIENTATIONS, default="ras",
                   help="voxel order of the stored image: ras, las (first axis reversed) or oblique (tilted "
                        "acquisition); default: ras")
    cli.add_job_options(p)

    def job(args, progress):
        written = phantom_pipeline(args.outdir, kind=args.kind, shape=args.shape, noise_sigma=args.noise,
                                   seed=args.seed, orientation=args.orientation, overwrite=args.overwrite,
                                   progress=progress)
        cli.summary(args, f"wrote the {args.kind} phantom: {', '.join(written)}")

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

"""vistrel-dti: the RESTORE tensor fit of a DWI, its maps written as NIfTI."""

from __future__ import annotations

from pathlib import Path

import _vistrel
from vistrel import cli
from vistrel.io import B0_THRESHOLD, check_outputs, save_nifti

PROG = "vistrel-dti"
MAPS = ("fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir")


def restore_fit(dwi, n_threads, progress, **options):
    """`dti_fit_restore` on a loaded DWI; directions come out in world RAS, as the table went in."""
    n = int(dwi.mask.sum())
    return progress.step(f"RESTORE tensor fit ({n} voxels)", lambda: _vistrel.dti_fit_restore(
        dwi.data, dwi.bvals, dwi.bvecs, dwi.mask, b0_threshold=dwi.b0_threshold, n_threads=n_threads, **options))


def prefixed(prefix, name: str, ext: str = ".nii.gz") -> str:
    """PREFIX_name.ext, or name.ext inside PREFIX when it names a directory ("out/")."""
    p = str(prefix)
    if p.endswith("/") or Path(p).is_dir():
        return str(Path(p) / f"{name}{ext}")
    return f"{p}_{name}{ext}"


def dti_pipeline(dwi, prefix, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD, max_iter=50, tol=1e-6,
                 outlier_threshold=0.04, min_signal=1e-6, overwrite=False, n_threads=None, progress=None):
    """RESTORE fit of `dwi`; writes PREFIX_{fa,md,s0,outlier_fraction,tensor,principal_dir}.nii.gz
    on the DWI's grid (tensor and principal direction in world RAS) and returns their paths."""
    progress = progress or cli.QuietProgress()
    outputs = {name: prefixed(prefix, name) for name in MAPS}
    check_outputs(outputs.values(), overwrite)
    d = cli.read_dwi(progress, dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold)
    fit = restore_fit(d, n_threads, progress, max_iter=max_iter, tol=tol,
                      outlier_threshold=outlier_threshold, min_signal=min_signal)
    return [save_nifti(path, fit[name], d.affine) for name, path in outputs.items()]


def main(argv=None) -> int:
    p = cli.parser(PROG, "RESTORE (robust) diffusion-tensor fit. Writes PREFIX_fa, PREFIX_md, PREFIX_s0, "
                         "PREFIX_outlier_fraction,\nPREFIX_tensor (Dxx, Dxy, Dxz, Dyy, Dyz, Dzz in mm^2/s) and "
                         "PREFIX_principal_dir (unit vectors),\nboth in world RAS coordinates, as .nii.gz on the DWI's "
                         "grid. A PREFIX ending in '/' names a directory.")
    cli.add_input_options(p)
    p.add_argument("prefix", metavar="PREFIX", help="output prefix (or directory, ending in '/')")
    g = p.add_argument_group("tensor fit")
    g.add_argument("--max-iter", type=cli.count, default=50, metavar="N",
                   help="reweighting iterations of the robust fit (0: plain weighted fit; default: 50)")
    g.add_argument("--tol", type=cli.number, default=1e-6, help="relative change that ends the iterations "
                                                                  "(default: 1e-6)")
    g.add_argument("--outlier-threshold", type=cli.number, default=0.04, metavar="W",
                   help="a volume whose robust weight ends below W counts as an outlier (default: 0.04)")
    g.add_argument("--min-signal", type=cli.number, default=1e-6, metavar="S",
                   help="signals below S are raised to S before the logarithm (default: 1e-6)")
    cli.add_job_options(p)

    def job(args, progress):
        written = dti_pipeline(args.dwi, args.prefix, fslgrad=args.fslgrad, grad=args.grad, mask=args.mask,
                               b0_threshold=args.b0_threshold, max_iter=args.max_iter, tol=args.tol,
                               outlier_threshold=args.outlier_threshold, min_signal=args.min_signal,
                               overwrite=args.overwrite, n_threads=cli.threads(args), progress=progress)
        cli.summary(args, f"wrote {len(written)} tensor maps: {', '.join(written)}")

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

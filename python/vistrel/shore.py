"""vistrel-shore: SHORE fit of a multi-shell DWI, exported with its ODF peaks and propagator scalars,
with the coefficients and the propagator maps as NIfTI beside the export."""

from __future__ import annotations

import json

import _vistrel
from vistrel import cli, native
from vistrel.dti import restore_fit
from vistrel.io import (B0_THRESHOLD, EXPORT_FORMATS, check_export_target, check_outputs, output_base, save_nifti,
                        save_text)

PROG = "vistrel-shore"
SCALARS = ("rtop", "rtap", "rtpp", "msd", "qiv", "ng")
NO_EXPORT_HINT = "; pass --no-export to write the NIfTI maps only"
NO_MICRO_HINT = "; pass --no-microstructure to skip them"
FIT_DEFAULTS = dict(big_delta=None, small_delta=None, radial_order=6, zeta=700.0, regularization="l1",
                    alpha_mode="l2-anchored", alpha=1.0, alpha_ratio=1e-3, path_n_alphas=20, path_eps=None,
                    slack=0.05, max_iter=1000, tol=1e-6, non_negative=False, lambda_n=1e-8, lambda_l=1e-8,
                    nonneg_max_iter=200, nonneg_tol=1e-9, nonneg_epsilon=1e-10, allow_single_shell=False)
EXPORT_DEFAULTS = dict(lmax=None, peaks=True, npeaks=5, peak_relative_threshold=0.5, peak_min_separation_deg=25.0,
                       global_normalize=True, anisotropic_power=True, units="um", outlier_factor=10.0)


def beside(out, microstructure: bool) -> dict:
    base = output_base(out)
    names = {"coefficients": f"{base}_coefficients.nii.gz", "sidecar": f"{base}_coefficients.json"}
    if microstructure:
        names.update({s: f"{base}_{s}.nii.gz" for s in SCALARS})
    return names


def export_shore(path, coefficients, affine, mask, radial_order, zeta, *, format=None, fixel_container="nifti",
                 microstructure=True, overwrite=False, n_threads=None, **options):
    """`shore_export` of the coefficients to `path` (peaks and, with `microstructure`, the scalars)."""
    export = native.require("shore_export", f"writing {path}", NO_EXPORT_HINT)
    export(str(path), coefficients, affine, radial_order, zeta, mask, format=format, fixel_container=fixel_container,
           microstructure=microstructure, overwrite=overwrite, n_threads=n_threads, **{**EXPORT_DEFAULTS, **options})
    return str(path)


def propagator_maps(coefficients, radial_order, zeta, mask, directions, *, units="um", outlier_factor=10.0,
                    n_threads=None):
    """`shore_microstructure`: the six propagator scalars; RTAP and RTPP along `directions`."""
    micro = native.require("shore_microstructure", "the propagator maps", NO_MICRO_HINT)
    return micro(coefficients, radial_order, zeta, mask, directions, units=units, outlier_factor=outlier_factor,
                 n_threads=n_threads)


def shore_pipeline(dwi, out, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD, export=True,
                   microstructure=True, format=None, fixel_container="nifti", overwrite=False, n_threads=None,
                   progress=None, fit_options=None, export_options=None):
    """SHORE fit of `dwi` (`fit_options`: the keywords of `shore_fit`), then `shore_export` to `out`
    (`export_options`: its peak and scalar keywords). Beside OUT: OUT_coefficients.nii.gz (SHORE
    coefficients, world RAS frame), OUT_coefficients.json (sidecar, warnings, alpha distribution) and,
    with `microstructure`, OUT_{rtop,rtap,rtpp,msd,qiv,ng}.nii.gz (RTAP/RTPP along the RESTORE principal
    direction). Returns the paths written."""
    progress = progress or cli.QuietProgress()
    fit_options = {**FIT_DEFAULTS, **(fit_options or {})}
    export_options = {**EXPORT_DEFAULTS, **(export_options or {})}
    for given, known, name in ((fit_options, FIT_DEFAULTS, "fit_options"),
                               (export_options, EXPORT_DEFAULTS, "export_options")):
        unknown = sorted(set(given) - set(known))
        if unknown:
            raise TypeError(f"shore_pipeline(): unknown {name} key '{unknown[0]}'")
    if export:
        native.require("shore_export", f"writing {out}", NO_EXPORT_HINT)
        check_export_target(out, format)
    if microstructure:
        native.require("shore_microstructure", "the propagator maps", NO_MICRO_HINT)
    files = beside(out, microstructure)
    check_outputs(([out] if export else []) + list(files.values()), overwrite)
    d = cli.read_dwi(progress, dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold)
    n = int(d.mask.sum())
    fit = progress.step(f"SHORE fit ({n} voxels)", lambda: _vistrel.shore_fit(
        d.data, d.bvals, d.bvecs, d.mask, b0_threshold=d.b0_threshold, bvec_frame="world-ras", n_threads=n_threads,
        **fit_options))
    for w in fit["warnings"]:
        progress.log(f"warning: {w}")
    single_shell = len(fit["sidecar"].get("dwi_shells") or []) < 2
    coef, order, zeta = fit["coefficients"], fit_options["radial_order"], fit_options["zeta"]
    written = []
    if export:
        written.append(progress.step(f"export to {out}", lambda: export_shore(
            out, coef, d.affine, d.mask, order, zeta, format=format, fixel_container=fixel_container,
            microstructure=microstructure and not single_shell, overwrite=overwrite, n_threads=n_threads,
            **export_options)))
    written.append(save_nifti(files["coefficients"], coef, d.affine))
    sidecar = {"sidecar": fit["sidecar"], "warnings": fit["warnings"],
               "alpha_distribution": fit["alpha_distribution"]}
    written.append(save_text(files["sidecar"], json.dumps(sidecar, indent=2, sort_keys=True) + "\n"))
    if microstructure and not single_shell:
        dirs = restore_fit(d, n_threads, progress)["principal_dir"]
        maps = progress.step("propagator scalars", lambda: propagator_maps(
            coef, order, zeta, d.mask, dirs, units=export_options["units"],
            outlier_factor=export_options["outlier_factor"], n_threads=n_threads))
        written += [save_nifti(files[s], maps[s], d.affine) for s in SCALARS]
    return written


def _optional_number(text: str):
    return None if text.lower() == "none" else cli.number(text)


def main(argv=None) -> int:
    p = cli.parser(PROG, "SHORE (3D simple harmonic oscillator) fit of a multi-shell DWI, exported to OUT with "
                         "its ODF as SH,\npeaks, GFA and propagator scalars in the format its extension names "
                         "(.zvf, .fz, .fib.gz,\n.pam5, .mif, .nii.gz) or --format gives. Beside OUT: "
                         "OUT_coefficients.nii.gz and its sidecar\nOUT_coefficients.json, and the propagator "
                         "maps OUT_rtop, _rtap, _rtpp, _msd, _qiv, _ng.nii.gz.")
    cli.add_input_options(p)
    p.add_argument("out", metavar="OUT", help="output file (or directory with --format zvf-directory / "
                                              "mrtrix-fixel-dir)")
    g = p.add_argument_group("SHORE basis and acquisition")
    g.add_argument("--radial-order", type=cli.count, default=6, metavar="N", help="even radial order (default: 6)")
    g.add_argument("--zeta", type=cli.number, default=700.0, help="scale of the basis (default: 700)")
    g.add_argument("--big-delta", type=cli.number, metavar="SECONDS",
                   help="diffusion time (default: estimated from the largest b-value, with --small-delta)")
    g.add_argument("--small-delta", type=cli.number, metavar="SECONDS", help="pulse duration")
    g.add_argument("--allow-single-shell", action="store_true",
                   help="fit data with one diffusion-weighted shell anyway (orientation only; no propagator "
                        "scalars)")
    g = p.add_argument_group("solver")
    g.add_argument("--regularization", choices=("l1", "l2", "nonneg"), default="l1",
                   help="l1: sparse fit (default); l2: Laplacian-weighted Tikhonov; nonneg: non-negative ODF")
    g.add_argument("--alpha-mode", choices=("fixed", "alpha-ratio", "path-bic", "l2-anchored"),
                   default="l2-anchored",
                   help="l1: how the strength is chosen per voxel: fixed --alpha, --alpha-ratio of the largest "
                        "useful strength, lowest BIC on a path, or the largest strength within --slack of the "
                        "l2 fit's residual (default)")
    g.add_argument("--alpha", type=cli.number, default=1.0, help="l1 fixed: the strength (default: 1)")
    g.add_argument("--alpha-ratio", type=cli.number, default=1e-3, metavar="R",
                   help="l1 alpha-ratio: fraction of the largest useful strength, in (0, 1) (default: 0.001)")
    g.add_argument("--path-n-alphas", type=cli.count, default=20, metavar="N",
                   help="path-bic, l2-anchored: strengths on the path, at least 2 (default: 20)")
    g.add_argument("--path-eps", type=_optional_number, metavar="EPS",
                   help="path-bic, l2-anchored: smallest strength relative to the largest, in (0, 1) "
                        "(default: 0.001 for path-bic, 0.0001 for l2-anchored)")
    g.add_argument("--slack", type=cli.number, default=0.05,
                   help="l2-anchored: allowed relative increase of the squared residual, >= 0 (default: 0.05)")
    g.add_argument("--max-iter", type=cli.count, default=1000, metavar="N", help="l1: FISTA iterations "
                                                                                  "(default: 1000)")
    g.add_argument("--tol", type=cli.number, default=1e-6, help="l1: FISTA tolerance (default: 1e-6)")
    g.add_argument("--non-negative", action="store_true", help="l1: keep coefficients at or above zero")
    g.add_argument("--lambda-n", type=cli.number, default=1e-8, help="l2: radial penalty (default: 1e-8)")
    g.add_argument("--lambda-l", type=cli.number, default=1e-8, help="l2: angular penalty (default: 1e-8)")
    g.add_argument("--nonneg-max-iter", type=cli.count, default=200, metavar="N",
                   help="nonneg: solver iterations (default: 200)")
    g.add_argument("--nonneg-tol", type=cli.number, default=1e-9, help="nonneg: tolerance (default: 1e-9)")
    g.add_argument("--nonneg-epsilon", type=cli.number, default=1e-10, help="nonneg: epsilon (default: 1e-10)")
    g = p.add_argument_group("export")
    g.add_argument("--format", choices=EXPORT_FORMATS, metavar="NAME",
                   help="one of " + ", ".join(EXPORT_FORMATS) + " (default: from OUT's extension)")
    g.add_argument("--fixel-container", choices=("nifti", "mif"), default="nifti",
                   help="file type inside an MRtrix fixel directory (default: nifti)")
    g.add_argument("--lmax", type=cli.count, help="even SH order of the exported ODF (default: the radial order)")
    g.add_argument("--npeaks", type=cli.count, default=5, help="peaks per voxel at most (default: 5)")
    g.add_argument("--peak-threshold", type=cli.number, default=0.5, metavar="R",
                   help="peaks below R times the voxel's largest are dropped (default: 0.5)")
    g.add_argument("--peak-separation", type=cli.number, default=25.0, metavar="DEG",
                   help="smallest angle between peaks in degrees (default: 25)")
    g.add_argument("--no-peaks", action="store_true", help="export no peaks")
    g.add_argument("--no-global-normalize", action="store_true",
                   help="keep the ODF amplitudes (default: divide by the largest QA)")
    g.add_argument("--no-anisotropic-power", action="store_true", help="export no anisotropic power map")
    g.add_argument("--no-microstructure", action="store_true",
                   help="no propagator scalars (RTOP, RTAP, RTPP, MSD, QIV, NG), neither exported nor as NIfTI")
    g.add_argument("--units", choices=("um", "mm"), default="um", help="length unit of the scalars (default: um)")
    g.add_argument("--outlier-factor", type=_optional_number, default=10.0, metavar="F",
                   help="reject scalar values beyond F times their 99th percentile; 'none' keeps all "
                        "(default: 10)")
    g.add_argument("--no-export", action="store_true", help="write only the NIfTI maps beside OUT")
    cli.add_job_options(p)

    def job(args, progress):
        fit_options = {k: getattr(args, k) for k in FIT_DEFAULTS}
        export_options = dict(lmax=args.lmax, peaks=not args.no_peaks, npeaks=args.npeaks,
                              peak_relative_threshold=args.peak_threshold,
                              peak_min_separation_deg=args.peak_separation,
                              global_normalize=not args.no_global_normalize,
                              anisotropic_power=not args.no_anisotropic_power, units=args.units,
                              outlier_factor=args.outlier_factor)
        written = shore_pipeline(
            args.dwi, args.out, fslgrad=args.fslgrad, grad=args.grad, mask=args.mask, b0_threshold=args.b0_threshold,
            export=not args.no_export, microstructure=not args.no_microstructure, format=args.format,
            fixel_container=args.fixel_container, overwrite=args.overwrite, n_threads=cli.threads(args),
            progress=progress, fit_options=fit_options, export_options=export_options)
        cli.summary(args, f"wrote {', '.join(written)}")

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

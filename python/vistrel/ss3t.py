"""vistrel-ss3t-full: single-shell three-tissue CSD of a DWI, from the responses to the exported
WM FOD, with the tissue maps as NIfTI beside the export."""

from __future__ import annotations

import numpy as np

import _vistrel
from vistrel import cli, native
from vistrel.io import (B0_THRESHOLD, EXPORT_FORMATS, InputError, check_export_target, check_outputs, output_base,
                        save_nifti)
from vistrel.response import TISSUES, add_response_options, estimate, response_options

PROG = "vistrel-ss3t-full"
NO_EXPORT_HINT = "; pass --no-export to write the NIfTI maps only"


def maps_beside(out) -> dict:
    """The NIfTI maps written next to OUT: OUT's name without its extension, then _wm/_gm/_csf."""
    base = output_base(out)
    return {t: f"{base}_{t}.nii.gz" for t in TISSUES}


def read_responses(paths) -> dict:
    """MRtrix response text files (WM, GM, CSF) as `(coeffs, lmax)` pairs."""
    out = {}
    for tissue, path in zip(TISSUES, paths):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise InputError(f"--responses {path}: cannot read ({cli._message(e)})") from None
        try:
            out[tissue] = _vistrel.response_from_text(text)
        except ValueError as e:
            raise InputError(f"--responses {path}: {cli._message(e)}") from None
    return out


def export_ss3t(path, dwi, maps, lmax_wm, responses, *, format=None, fixel_container="nifti", overwrite=False):
    """`ss3t_export` of the (normalised) fit to `path`, in the format its name or `format` gives."""
    export = native.require("ss3t_export", f"writing {path}", NO_EXPORT_HINT)
    export(str(path), dwi.affine, dwi.mask, maps["wm"], maps["gm"], maps["csf"], lmax_wm, responses["wm"],
           responses["gm"], responses["csf"], format=format, fixel_container=fixel_container, overwrite=overwrite)
    return str(path)


def ss3t_pipeline(dwi, out, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD, responses=None,
                  response_options=None, lmax=8, lmax_candidates=None, niter=3, bzero_pct=10.0, normalise=True,
                  balanced=False, export=True, format=None, fixel_container="nifti", overwrite=False,
                  n_threads=None, progress=None):
    """Single-shell three-tissue CSD of `dwi`: responses (estimated, or `responses` = three MRtrix
    response files WM, GM, CSF), `ss3t_fit`, `mtnormalise` (when `normalise`), then `ss3t_export`
    to `out` (when `export`). Writes OUT_wm.nii.gz (WM FOD, Tournier SH coefficients in world RAS),
    OUT_gm.nii.gz and OUT_csf.nii.gz on the DWI's grid beside it; returns the paths written."""
    progress = progress or cli.QuietProgress()
    if export:
        native.require("ss3t_export", f"writing {out}", NO_EXPORT_HINT)
        check_export_target(out, format)
    beside = maps_beside(out)
    check_outputs(([out] if export else []) + list(beside.values()), overwrite)
    resp = read_responses(responses) if responses is not None else None
    d = cli.read_dwi(progress, dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold)
    if resp is None:
        est = estimate(d, n_threads, progress, **(response_options or {}))
        resp = {t: est[t] for t in TISSUES}
    n = int(d.mask.sum())
    fit = progress.step(f"SS3T-CSD fit ({n} voxels)", lambda: _vistrel.ss3t_fit(
        d.data, d.bvals, d.bvecs, d.mask, resp["wm"], resp["gm"], resp["csf"], b0_threshold=d.b0_threshold,
        niter=niter, bzero_pct=bzero_pct, lmax_wm=lmax, lmax_candidates=lmax_candidates, n_threads=n_threads))
    for w in fit["warnings"]:
        progress.log(f"warning: {w}")
    maps = {t: fit[t] for t in TISSUES}
    if normalise:
        wm, gm, csf, _ = progress.step("multi-tissue intensity normalisation", lambda: _vistrel.mtnormalise(
            maps["wm"], maps["gm"], maps["csf"], d.mask, balanced=balanced))
        maps = {"wm": wm, "gm": gm, "csf": csf}
    written = []
    if export:
        written.append(progress.step(f"export to {out}", lambda: export_ss3t(
            out, d, maps, fit["lmax_wm"], resp, format=format, fixel_container=fixel_container,
            overwrite=overwrite)))
    written += [save_nifti(path, np.asarray(maps[t]), d.affine) for t, path in beside.items()]
    return written


def _candidates(text: str):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise cli.ArgumentTypeError(f"expected even orders separated by commas, got {text!r}") from None
    if not values or any(v < 0 for v in values):
        raise cli.ArgumentTypeError(f"expected even orders separated by commas, got {text!r}")
    return values


def main(argv=None) -> int:
    p = cli.parser(PROG, "Single-shell three-tissue CSD of a DWI (b=0 volumes plus one shell): tissue "
                         "responses (estimated as\nvistrel-response does, or given with --responses), the "
                         "SS3T fit, multi-tissue intensity\nnormalisation, then the export of the WM FOD, its "
                         "peaks and the GM/CSF maps to OUT in the\nformat its extension names (.zvf, .fz, "
                         ".fib.gz, .pam5, .mif, .nii.gz) or --format gives.\nBeside OUT: OUT_wm.nii.gz (WM FOD "
                         "as SH coefficients, MRtrix basis, world frame),\nOUT_gm.nii.gz and OUT_csf.nii.gz on "
                         "the DWI's grid.")
    cli.add_input_options(p)
    p.add_argument("out", metavar="OUT", help="output file (or directory with --format zvf-directory / "
                                              "mrtrix-fixel-dir)")
    p.add_argument("--responses", nargs=3, metavar=("WM", "GM", "CSF"),
                   help="use these MRtrix response files instead of estimating them")
    g = p.add_argument_group("SS3T fit")
    g.add_argument("--lmax-candidates", type=_candidates, metavar="L1,L2,...",
                   help="choose the WM order per voxel among these by BIC, instead of the fixed --lmax")
    g.add_argument("--niter", type=cli.count, default=3, help="alternations of the GM+WM and GM+CSF solves "
                                                                "(at least 2; default: 3)")
    g.add_argument("--bzero-pct", type=cli.number, default=10.0, metavar="PCT",
                   help="weight of the b=0 volumes, in percent (default: 10)")
    g = p.add_argument_group("normalisation and output")
    g.add_argument("--no-normalise", action="store_true", help="skip the multi-tissue intensity normalisation")
    g.add_argument("--balanced", action="store_true",
                   help="also apply the tissue balance factors of the normalisation")
    g.add_argument("--format", choices=EXPORT_FORMATS, metavar="NAME",
                   help="one of " + ", ".join(EXPORT_FORMATS) + " (default: from OUT's extension)")
    g.add_argument("--fixel-container", choices=("nifti", "mif"), default="nifti",
                   help="file type inside an MRtrix fixel directory (default: nifti)")
    g.add_argument("--no-export", action="store_true", help="write only the NIfTI maps beside OUT")
    add_response_options(p)
    cli.add_job_options(p)

    def job(args, progress):
        written = ss3t_pipeline(
            args.dwi, args.out, fslgrad=args.fslgrad, grad=args.grad, mask=args.mask, b0_threshold=args.b0_threshold,
            responses=args.responses, response_options=response_options(args), lmax=args.lmax,
            lmax_candidates=args.lmax_candidates, niter=args.niter, bzero_pct=args.bzero_pct,
            normalise=not args.no_normalise, balanced=args.balanced, export=not args.no_export, format=args.format,
            fixel_container=args.fixel_container, overwrite=args.overwrite, n_threads=cli.threads(args),
            progress=progress)
        cli.summary(args, f"wrote {', '.join(written)}")

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

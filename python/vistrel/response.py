"""vistrel-response: WM, GM and CSF responses of a single-shell DWI (Dhollander), as MRtrix
response text files."""

from __future__ import annotations

import _vistrel
from vistrel import cli
from vistrel.dti import prefixed, restore_fit
from vistrel.io import B0_THRESHOLD, check_outputs, save_nifti, save_text

PROG = "vistrel-response"
TISSUES = ("wm", "gm", "csf")
DEFAULTS = dict(lmax_wm=8, legacy_selection=False, erode=3, fa=0.2, sfwm_pct=0.5, gm_pct=2.0, csf_pct=10.0,
                fa_wm_threshold=0.7, fiber_dominance_ratio=2.0, md_csf_pct=2.5)


def estimate(dwi, n_threads, progress, **options):
    """RESTORE fit, then `estimate_responses` with `options` (the keywords of DEFAULTS)."""
    dti = restore_fit(dwi, n_threads, progress)
    return progress.step("response estimation", lambda: _vistrel.estimate_responses(
        dwi.data, dwi.bvals, dwi.bvecs, dwi.mask, dti, b0_threshold=dwi.b0_threshold, n_threads=n_threads,
        **{**DEFAULTS, **options}))


def write_responses(est, paths) -> list[str]:
    return [save_text(path, _vistrel.response_to_text(*est[t])) for t, path in zip(TISSUES, paths)]


def response_pipeline(dwi, wm_out, gm_out, csf_out, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD,
                      voxels=None, overwrite=False, n_threads=None, progress=None, **options):
    """Estimates the three responses of `dwi` and writes them as MRtrix response text files; with
    `voxels`, also the voxels each was averaged over as VOXELS_{wm,gm,csf}.nii.gz. `options` are the
    keywords of `estimate_responses` (lmax_wm, legacy_selection, erode, fa, sfwm_pct, gm_pct, csf_pct,
    fa_wm_threshold, fiber_dominance_ratio, md_csf_pct). Returns the paths written."""
    progress = progress or cli.QuietProgress()
    unknown = set(options) - set(DEFAULTS)
    if unknown:
        raise TypeError(f"response_pipeline() got an unexpected keyword argument '{sorted(unknown)[0]}'")
    texts = [wm_out, gm_out, csf_out]
    masks = [prefixed(voxels, t) for t in TISSUES] if voxels is not None else []
    check_outputs(texts + masks, overwrite)
    d = cli.read_dwi(progress, dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold)
    est = estimate(d, n_threads, progress, **options)
    written = write_responses(est, texts)
    written += [save_nifti(path, est[f"{t}_mask"], d.affine) for t, path in zip(TISSUES, masks)]
    return written


def add_response_options(p) -> None:
    g = p.add_argument_group("response estimation (Dhollander 2016 unless --legacy-selection)")
    g.add_argument("--lmax", type=cli.count, default=8, metavar="L",
                   help="even SH order of the WM response (and of the WM FOD in vistrel-ss3t-full; default: 8)")
    g.add_argument("--erode", type=cli.count, default=3, metavar="N",
                   help="erosion passes of the brain mask (default: 3)")
    g.add_argument("--fa", type=cli.number, default=0.2, help="FA threshold of the crude WM class (default: 0.2)")
    g.add_argument("--sfwm-pct", type=cli.number, default=0.5, metavar="PCT",
                   help="percentage of refined WM kept as single-fibre WM (default: 0.5)")
    g.add_argument("--gm-pct", type=cli.number, default=2.0, metavar="PCT",
                   help="percentage of refined GM kept (default: 2)")
    g.add_argument("--csf-pct", type=cli.number, default=10.0, metavar="PCT",
                   help="percentage of refined CSF kept (default: 10)")
    g.add_argument("--legacy-selection", action="store_true",
                   help="select voxels by FA, MD and tensor eigenvalues instead (the three options below)")
    g.add_argument("--fa-wm-threshold", type=cli.number, default=0.7, metavar="FA",
                   help="legacy: WM voxels have FA above this (default: 0.7)")
    g.add_argument("--fiber-dominance-ratio", type=cli.number, default=2.0, metavar="R",
                   help="legacy: WM voxels have a first eigenvalue R times the mean of the other two "
                        "(default: 2)")
    g.add_argument("--md-csf-pct", type=cli.number, default=2.5, metavar="PCT",
                   help="legacy: the PCT%% of voxels with the highest MD are CSF (default: 2.5)")


def response_options(args) -> dict:
    return dict(lmax_wm=args.lmax, legacy_selection=args.legacy_selection, erode=args.erode, fa=args.fa,
                sfwm_pct=args.sfwm_pct, gm_pct=args.gm_pct, csf_pct=args.csf_pct,
                fa_wm_threshold=args.fa_wm_threshold, fiber_dominance_ratio=args.fiber_dominance_ratio,
                md_csf_pct=args.md_csf_pct)


def main(argv=None) -> int:
    p = cli.parser(PROG, "Estimate the white-matter, grey-matter and CSF responses of a single-shell DWI "
                         "(b=0 volumes plus one\nshell) from its RESTORE tensor fit, and write them as MRtrix "
                         "response text files\n(what dwi2response writes; dwi2fod and vistrel-ss3t-full "
                         "--responses read them).")
    cli.add_input_options(p)
    p.add_argument("wm", metavar="WM.txt", help="output: white-matter response")
    p.add_argument("gm", metavar="GM.txt", help="output: grey-matter response")
    p.add_argument("csf", metavar="CSF.txt", help="output: CSF response")
    p.add_argument("--voxels", metavar="PREFIX",
                   help="also write the voxels used for each tissue as PREFIX_wm/gm/csf.nii.gz masks")
    add_response_options(p)
    cli.add_job_options(p)

    def job(args, progress):
        written = response_pipeline(args.dwi, args.wm, args.gm, args.csf, fslgrad=args.fslgrad, grad=args.grad,
                                    mask=args.mask, b0_threshold=args.b0_threshold, voxels=args.voxels,
                                    overwrite=args.overwrite, n_threads=cli.threads(args), progress=progress,
                                    **response_options(args))
        cli.summary(args, f"wrote responses {', '.join(written[:3])}" +
                    (f" and voxel masks {', '.join(written[3:])}" if written[3:] else ""))

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

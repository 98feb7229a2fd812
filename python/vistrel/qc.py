"""vistrel-qc: the model-free quality report of a DWI as JSON, its per-volume and per-slice values
as TSV, and the one-row QC table with its BIDS-style column sidecar."""

from __future__ import annotations

import json
import os

import numpy as np

import _vistrel
from vistrel import cli, native
from vistrel.dti import restore_fit
from vistrel.io import B0_THRESHOLD, InputError, check_outputs, output_base, save_text

PROG = "vistrel-qc"
COHERENCE_COLUMNS = ("fixel_coherence", "fixel_chain_length", "gradient_table_ratio")


def qc_files(report) -> dict:
    base = output_base(report)
    return {"report": str(report), "volumes": f"{base}_volumes.tsv", "slices": f"{base}_slices.tsv",
            "table": f"{base}_qc.tsv", "columns": f"{base}_qc.json"}


def tsv(header, rows) -> str:
    def cell(v):
        if v is None or (isinstance(v, float) and not np.isfinite(v)):
            return "n/a"
        if isinstance(v, (bool, np.bool_)):
            return "1" if v else "0"
        if isinstance(v, (float, np.floating)):
            return f"{float(v):.6g}"
        return str(v)
    return "\t".join(header) + "\n" + "".join("\t".join(cell(v) for v in row) + "\n" for row in rows)


def _finite_max(values):
    finite = values[np.isfinite(values)]
    return float(finite.max()) if finite.size else None


def coherence(dwi, n_threads, progress):
    """`qc_fixel_coherence` of the RESTORE principal directions (world RAS) weighted by FA."""
    check = native.require("qc_fixel_coherence", "the fixel-coherence check")
    dti = restore_fit(dwi, n_threads, progress)
    return progress.step("fixel coherence", lambda: check(dti["principal_dir"], dti["fa"], dwi.mask, dwi.affine,
                                                          world_directions=True, n_threads=n_threads))


def qc_table(dwi, report, coh) -> dict:
    """The QC table's row, keyed by the names of `qc_columns`."""
    zooms = np.linalg.norm(dwi.affine[:3, :3], axis=0)
    row = {"dimension_x": dwi.data.shape[0], "dimension_y": dwi.data.shape[1], "dimension_z": dwi.data.shape[2],
           "voxel_size_x": float(zooms[0]), "voxel_size_y": float(zooms[1]), "voxel_size_z": float(zooms[2]),
           "n_outlier_slices": len(report["outlier_slices"]["flagged"])}
    for key in ("max_b", "n_dwi_volumes", "n_b0_volumes", "ndc", "ndc_masked", "dwi_contrast_ratio",
                "dwi_contrast_ratio_masked"):
        row[key] = report[key]
    if coh is not None:
        row.update(fixel_coherence=coh["coherence"], fixel_chain_length=coh["chain_length_mm"],
                   gradient_table_ratio=coh["gradient_table_ratio"])
    return row


GRADCHECK_MISSING = "gradient-table check: not available (qc_fixel_coherence is not in this build)"


def assess(d, *, slice_axis, min_slice_voxels, slice_smoothing_sigma, slice_threshold, n_threads, progress):
    """(`qc_assess` dict, `qc_fixel_coherence` dict or None when the build lacks it) of the read DWI `d`."""
    rep = progress.step("quality report", lambda: _vistrel.qc_assess(
        d.data, d.bvals, d.bvecs, d.mask, b0_threshold=d.b0_threshold, slice_axis=slice_axis,
        min_slice_voxels=min_slice_voxels, slice_smoothing_sigma=slice_smoothing_sigma,
        slice_threshold=slice_threshold, n_threads=n_threads))
    for w in rep["warnings"]:
        progress.log(f"warning: {w}")
    coh = None
    if native.available("qc_fixel_coherence"):
        coh = coherence(d, n_threads, progress)
    else:
        progress.log("fixel columns: n/a (qc_fixel_coherence is not in this build)")
    return rep, coh


def read_and_assess(dwi, *, fslgrad, grad, mask, b0_threshold, gradcheck, progress, **options):
    """Reads the DWI and runs `assess` on it (`options`: its keywords); says so when `gradcheck` asks
    for a check the build lacks. Returns (the read DWI, the report, the coherence dict or None)."""
    d = cli.read_dwi(progress, dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold)
    rep, coh = assess(d, progress=progress, **options)
    if gradcheck and coh is None:
        progress.log(GRADCHECK_MISSING)
    return d, rep, coh


def qc_pipeline(dwi, report, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD, slice_axis=2,
                min_slice_voxels=100, slice_smoothing_sigma=2.0, slice_threshold=2.5, html=None, gradcheck=False,
                overwrite=False, n_threads=None, progress=None):
    """`qc_assess` of `dwi`. Writes REPORT (JSON: the report and its warnings), REPORT_volumes.tsv and
    REPORT_slices.tsv (outlier ratio and flag per volume and per (volume, slice)), and the QC table
    REPORT_qc.tsv with its column sidecar REPORT_qc.json (fixel columns "n/a" when the build lacks
    the fixel-coherence check); with `html`, also the report page (`vistrel.report`), which shows the
    gradient-table check's verdict when `gradcheck`. Returns the paths written."""
    progress = progress or cli.QuietProgress()
    files = qc_files(report)
    if html is not None and os.path.abspath(html) in {os.path.abspath(f) for f in files.values()}:
        raise InputError(f"the HTML page {html} would replace another output of the report")
    check_outputs([*files.values(), *([html] if html is not None else [])], overwrite)
    d, rep, coh = read_and_assess(dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold,
                                  slice_axis=slice_axis, min_slice_voxels=min_slice_voxels,
                                  slice_smoothing_sigma=slice_smoothing_sigma, slice_threshold=slice_threshold,
                                  gradcheck=gradcheck, n_threads=n_threads, progress=progress)
    flags, ratio = rep.pop("outlier_flags"), rep.pop("outlier_ratio")
    body = {"dwi": d.path, "mask": d.mask_source, **rep}
    if coh is not None:
        body["fixel_coherence"] = coh
    written = [save_text(files["report"], json.dumps(body, indent=2) + "\n")]
    volumes = [(v, d.bvals[v], int(flags[v].sum()), _finite_max(ratio[v])) for v in range(ratio.shape[0])]
    written.append(save_text(files["volumes"], tsv(("volume", "bval", "n_outlier_slices", "max_ratio"), volumes)))
    slices = [(v, s, d.bvals[v], ratio[v, s], bool(flags[v, s]))
              for v in range(ratio.shape[0]) for s in range(ratio.shape[1])]
    written.append(save_text(files["slices"], tsv(("volume", "slice", "bval", "ratio", "outlier"), slices)))
    columns = _vistrel.qc_columns()
    row = qc_table(d, rep, coh)
    names = [c["name"] for c in columns]
    written.append(save_text(files["table"], tsv(names, [[row.get(n) for n in names]])))
    sidecar = {c["name"]: {k: c[k] for k in ("LongName", "Description", "Units") if k in c} for c in columns}
    written.append(save_text(files["columns"], json.dumps(sidecar, indent=2) + "\n"))
    if html is not None:
        from vistrel.report import page
        text = progress.step("HTML report", lambda: page(d, rep, flags, ratio, coh, gradcheck))
        written.append(save_text(html, text))
    return written


def main(argv=None) -> int:
    p = cli.parser(PROG, "Model-free quality report of a DWI: neighbouring-DWI correlation, DWI contrast "
                         "ratio, slice-wise signal\ndropout and, where the build has it, the fixel-coherence "
                         "check of the RESTORE directions.\nWrites REPORT (JSON), REPORT_volumes.tsv, "
                         "REPORT_slices.tsv, and the QC table REPORT_qc.tsv\nwith its column descriptions "
                         "REPORT_qc.json; with --html also a report page with figures.")
    cli.add_input_options(p)
    p.add_argument("report", metavar="REPORT.json", help="output report")
    g = p.add_argument_group("slice outliers")
    g.add_argument("--slice-axis", type=int, choices=(0, 1, 2), default=2,
                   help="image axis across the slices (default: 2)")
    g.add_argument("--min-slice-voxels", type=cli.count, default=100, metavar="N",
                   help="slices with fewer mask voxels are not assessed (default: 100)")
    g.add_argument("--slice-smoothing", type=cli.number, default=2.0, metavar="SIGMA",
                   help="in-plane Gaussian smoothing in voxels (default: 2)")
    g.add_argument("--slice-threshold", type=cli.number, default=2.5, metavar="K",
                   help="flag a slice deviating K times more than its neighbours do (default: 2.5)")
    g = p.add_argument_group("report page")
    g.add_argument("--html", metavar="REPORT.html",
                   help="also write the report as one self-contained HTML page with its figures")
    g.add_argument("--gradcheck", action="store_true",
                   help="show the gradient-table check's verdict in the page (needs qc_fixel_coherence)")
    cli.add_job_options(p)

    def job(args, progress):
        written = qc_pipeline(args.dwi, args.report, fslgrad=args.fslgrad, grad=args.grad, mask=args.mask,
                              b0_threshold=args.b0_threshold, slice_axis=args.slice_axis,
                              min_slice_voxels=args.min_slice_voxels, slice_smoothing_sigma=args.slice_smoothing,
                              slice_threshold=args.slice_threshold, html=args.html, gradcheck=args.gradcheck,
                              overwrite=args.overwrite,
                              n_threads=cli.threads(args), progress=progress)
        cli.summary(args, f"wrote {', '.join(written)}")

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

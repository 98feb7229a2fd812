"""The QC report people look at: one self-contained HTML page per series (figures embedded as PNG, no
JavaScript, nothing fetched) and the group page of a cohort with one row per series.

The numbers behind each figure are built by their own functions (`slice_map`, `volume_metrics`,
`mosaic_images`), so that what a figure shows can be checked without reading pixels. Figures are drawn
with matplotlib's Agg renderer and saved without metadata: the same input gives the same bytes."""

from __future__ import annotations

import base64
import html
import io
from dataclasses import dataclass

import numpy as np
from matplotlib.figure import Figure

import _vistrel
from vistrel import cli
from vistrel.io import B0_THRESHOLD
from vistrel.qc import GRADCHECK_MISSING, qc_table, read_and_assess

# The b-value distance (s/mm^2) within which a volume joins a shell: the module's own grouping rule
# (its shell tolerance, which no function of the module prints), so that the report's shells are the
# ones the model fits see.
SHELL_TOLERANCE = 50.0
NDC_LIMIT, CONTRAST_LIMIT = 0.4, 1.1  # the thresholds of the report's warnings
MOSAIC_SLICES = 8
DPI = 80
SECTIONS = (("summary", "Summary"), ("slice-outliers", "Slice outliers"), ("volumes", "Volumes"),
            ("mosaic", "Images"), ("gradients", "Gradient table"))


# ------------------------------------------------------------------------------------------------ data

def shells(bvals, b0_threshold: float) -> list[tuple[float, list[int]]]:
    """(b, volumes) of the b=0 group (b 0.0, first when it has members) and of the shells by increasing
    mean b: a volume joins the first shell whose running mean lies within 50 s/mm^2 of its b-value."""
    b0, found = [], []  # found: [mean, members] in creation order
    for i, b in enumerate(np.asarray(bvals, dtype=np.float64)):
        if b <= b0_threshold:
            b0.append(i)
            continue
        for shell in found:
            if abs(shell[0] - b) <= SHELL_TOLERANCE:
                shell[0] = (b + shell[0] * len(shell[1])) / (len(shell[1]) + 1)
                shell[1].append(i)
                break
        else:
            found.append([float(b), [i]])
    out = [(0.0, b0)] if b0 else []
    return out + [(m, v) for m, v in sorted(found, key=lambda s: s[0])]


def shell_label(b: float) -> str:
    return f"b={b:.0f}"


@dataclass(frozen=True)
class SliceMap:
    """The slice-outlier heat map: row r is volume `volumes[r]`, rows grouped by shell."""
    volumes: np.ndarray  # int (R,)
    ratio: np.ndarray  # float64 (R, S), NaN where a slice was not scored
    flags: np.ndarray  # bool (R, S)
    groups: tuple  # (label, first row, end row) per shell
    threshold: float

    def marked(self) -> list[tuple[int, int]]:
        """(volume, slice) of the cells marked as outliers, in volume then slice order."""
        rows, cols = np.nonzero(self.flags)
        return sorted((int(self.volumes[r]), int(c)) for r, c in zip(rows, cols))


def slice_map(flags, ratio, bvals, b0_threshold: float, threshold: float) -> SliceMap:
    groups, order = [], []
    for b, members in shells(bvals, b0_threshold):
        groups.append((shell_label(b), len(order), len(order) + len(members)))
        order.extend(members)
    order = np.asarray(order, dtype=np.intp)
    return SliceMap(order, np.asarray(ratio)[order], np.asarray(flags)[order], tuple(groups), float(threshold))


@dataclass(frozen=True)
class VolumeMetrics:
    """Per diffusion-weighted volume with a q-space neighbour: the correlation with that neighbour and
    the contrast ratio (that correlation over the one with its contrast volume), inside the mask."""
    volumes: np.ndarray  # int (K,)
    shell_b: np.ndarray  # float64 (K,), the mean b of the volume's shell
    correlation: np.ndarray  # float64 (K,)
    contrast_ratio: np.ndarray  # float64 (K,), NaN without a contrast volume
    outlier: np.ndarray  # bool (K,), the volume has a flagged slice


def _correlation(x: np.ndarray, y: np.ndarray) -> float:
    if x.size == 0:
        return float("nan")
    dx, dy = x - x.mean(), y - y.mean()
    with np.errstate(invalid="ignore", divide="ignore"):
        return float(np.sum(dx * dy) / np.sqrt(np.sum(dx * dx) * np.sum(dy * dy)))


def volume_metrics(data, mask, bvals, bvecs, b0_threshold: float, flags) -> VolumeMetrics:
    neighbors = dict(_vistrel.qc_neighbor_pairs(bvals, bvecs, b0_threshold=b0_threshold))
    contrasts = dict(_vistrel.qc_contrast_pairs(bvals, bvecs, b0_threshold=b0_threshold))
    column = lambda v: data[..., v][mask].astype(np.float64)  # noqa: E731  (mask voxels in C order)
    shell_of = {v: b for b, members in shells(bvals, b0_threshold) for v in members}
    vols = np.array(sorted(neighbors), dtype=np.intp)
    corr = np.array([_correlation(column(v), column(neighbors[v])) for v in vols], dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        contrast = np.array([c / _correlation(column(v), column(contrasts[v])) if v in contrasts else np.nan
                             for v, c in zip(vols, corr)], dtype=np.float64)
    return VolumeMetrics(vols, np.array([shell_of[v] for v in vols], dtype=np.float64), corr, contrast,
                         np.asarray(flags).any(axis=1)[vols] if vols.size else np.zeros(0, bool))


def to_ras(a: np.ndarray, affine: np.ndarray) -> np.ndarray:
    """A 3-D image in RAS+ voxel order (the nearest axes of the affine), for display."""
    from nibabel.orientations import apply_orientation, io_orientation

    return np.asarray(apply_orientation(a, io_orientation(affine)))


def mosaic_images(data, mask, affine, bvals, b0_threshold: float):
    """([(title, RAS+ image)], RAS+ mask, axial slice indices): the mean b=0 image (the mean of all
    volumes when there is none) and the first volume of every shell."""
    groups = shells(bvals, b0_threshold)
    b0 = groups[0][1] if groups and groups[0][0] == 0.0 else list(range(data.shape[3]))
    images = [("mean b=0" if groups and groups[0][0] == 0.0 else "mean of all volumes",
               data[..., b0].mean(axis=3, dtype=np.float64))]
    images += [(f"{shell_label(b)} s/mm\u00b2, volume {members[0]}", data[..., members[0]].astype(np.float64))
               for b, members in groups if b != 0.0]
    m = to_ras(mask, affine)
    z = np.nonzero(m.any(axis=(0, 1)))[0]
    lo, hi = (int(z[0]), int(z[-1])) if z.size else (0, m.shape[2] - 1)
    count = min(MOSAIC_SLICES, hi - lo + 1)
    picks = np.unique(np.round(np.linspace(lo, hi, count + 2)[1:-1] if count > 2 else np.arange(lo, hi + 1))
                      .astype(int))
    return [(t, to_ras(a, affine)) for t, a in images], m, [int(k) for k in picks]


# ------------------------------------------------------------------------------------------------ figures

def png(fig: Figure) -> str:
    """The figure as a PNG data URI; no metadata, so the bytes depend on the content only."""
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI, metadata={"Software": None})
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def _shell_colors(values):
    """A colour per distinct shell b-value, in increasing b."""
    palette = ("#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#e377c2", "#17becf", "#bcbd22")
    return {b: palette[i % len(palette)] for i, b in enumerate(sorted(set(float(v) for v in values)))}


def slice_figure(sm: SliceMap) -> Figure:
    import matplotlib

    fig = Figure(figsize=(12, 4.2), layout="constrained")
    ax = fig.add_subplot()
    cmap = matplotlib.colormaps["viridis"].with_extremes(bad="#d9d9d9")
    vmax = 2.0 * sm.threshold if sm.threshold > 0 else 1.0
    im = ax.imshow(sm.ratio.T, origin="lower", aspect="auto", cmap=cmap, vmin=0.0, vmax=vmax,
                   interpolation="nearest")
    rows, cols = np.nonzero(sm.flags)
    if rows.size:
        ax.scatter(rows, cols, marker="s", s=60, facecolors="none", edgecolors="red", linewidths=1.5,
                   label=f"outlier (score > {sm.threshold:g})")
        ax.legend(loc="upper right", fontsize=8)
    for _, first, _ in sm.groups[1:]:
        ax.axvline(first - 0.5, color="white", linewidth=1.5)
    ax.set_xticks([(first + end - 1) / 2 for _, first, end in sm.groups], [g[0] for g in sm.groups])
    ax.set_xlabel("volume, grouped by shell (b in s/mm\u00b2)")
    ax.set_ylabel("slice (voxel index)")
    ax.set_title("Slice outlier score per volume and slice (grey: not scored; red squares: flagged)")
    fig.colorbar(im, ax=ax, extend="max", label="outlier score (deviation / neighbour spread)")
    return fig


def _display_range(values, limit: float) -> tuple[float, float]:
    """The 2nd to 98th percentile of the finite values, widened to show the warning limit."""
    finite = values[np.isfinite(values)]
    lo, hi = (float(np.percentile(finite, 2)), float(np.percentile(finite, 98))) if finite.size else (limit, limit)
    lo, hi = min(lo, limit), max(hi, limit)
    return (lo, hi) if hi > lo else (lo - 1.0, hi + 1.0)


def volume_figure(vm: VolumeMetrics, ndc: float | None, contrast: float | None) -> Figure:
    fig = Figure(figsize=(12, 5.2), layout="constrained")
    ax1, ax2 = fig.subplots(2, 1, sharex=True)
    colors = _shell_colors(vm.shell_b)
    for ax, values, limit, mean, name in ((ax1, vm.correlation, NDC_LIMIT, ndc, "correlation with neighbour (r)"),
                                          (ax2, vm.contrast_ratio, CONTRAST_LIMIT, contrast, "contrast ratio")):
        lo, hi = _display_range(values, limit)
        shown = np.clip(values, lo, hi)  # off-scale values sit on the edge as triangles
        off = (values < lo) | (values > hi)
        for b, c in colors.items():
            sel = vm.shell_b == b
            ax.scatter(vm.volumes[sel & ~off], shown[sel & ~off], s=16, color=c, label=shell_label(b))
            for side, marker in ((values > hi, "^"), (values < lo, "v")):
                ax.scatter(vm.volumes[sel & side], shown[sel & side], s=30, marker=marker, color=c)
        ax.set_ylim(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo))
        values = shown
        if vm.outlier.any():
            ax.scatter(vm.volumes[vm.outlier], values[vm.outlier], s=90, facecolors="none", edgecolors="red",
                       linewidths=1.5, label="volume with outlier slices")
        ax.axhline(limit, color="red", linestyle=":", linewidth=1, label=f"warning limit {limit:g}")
        if mean is not None:
            ax.axhline(mean, color="black", linestyle="--", linewidth=1, label=f"series value {mean:.3f}")
        ax.set_ylabel(f"{name} (unitless)")
        ax.grid(alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=7)
    ax1.set_title("Neighbouring-DWI correlation and contrast ratio per volume (inside the mask)")
    ax2.set_xlabel("volume index")
    return fig


def mosaic_figure(images, mask, picks) -> Figure:
    rows, cols = len(images), max(len(picks), 1)
    fig = Figure(figsize=(1.45 * cols + 1.2, 1.55 * rows + 0.6), layout="constrained")
    axes = np.atleast_2d(fig.subplots(rows, cols, squeeze=False))
    for r, (title, img) in enumerate(images):
        inside = img[mask] if mask.any() else img.ravel()
        vmax = float(np.percentile(inside, 99.5)) if inside.size else 1.0
        vmax = vmax if np.isfinite(vmax) and vmax > 0 else 1.0
        im = None
        for c, k in enumerate(picks):
            ax = axes[r, c]
            im = ax.imshow(img[:, :, k].T, origin="lower", cmap="gray", vmin=0.0, vmax=vmax, interpolation="nearest")
            if mask[:, :, k].any() and not mask[:, :, k].all():
                ax.contour(mask[:, :, k].T.astype(np.float32), levels=[0.5], colors="#ff3b3b", linewidths=0.8)
            ax.set_xticks([])
            ax.set_yticks([])
            if r == 0:
                ax.set_title(f"axial {k}", fontsize=8)
        axes[r, 0].set_ylabel(title, fontsize=8)
        if im is not None:
            fig.colorbar(im, ax=list(axes[r]), shrink=0.9, label="signal (a.u.)")
    fig.suptitle("Axial slices (RAS+, right of the subject on the right) with the mask outline")
    return fig


def gradient_figure(bvals, bvecs, b0_threshold: float) -> Figure:
    weighted = [(b, m) for b, m in shells(bvals, b0_threshold) if b != 0.0]
    n = max(len(weighted), 1)
    fig = Figure(figsize=(min(3.2 * n, 13), 4.0), layout="constrained")
    colors = _shell_colors([b for b, _ in weighted])
    for i, (b, members) in enumerate(weighted):
        ax = fig.add_subplot(1, n, i + 1, projection="3d")
        v = np.asarray(bvecs, dtype=np.float64)[members]
        norm = np.linalg.norm(v, axis=1, keepdims=True)
        u = np.divide(v, norm, out=np.zeros_like(v), where=norm > 0)
        ax.scatter(-u[:, 0], -u[:, 1], -u[:, 2], s=8, color="#bbbbbb")  # antipodes: the same measurement
        ax.scatter(u[:, 0], u[:, 1], u[:, 2], s=12, color=colors[b])
        ax.set(xlim=(-1, 1), ylim=(-1, 1), zlim=(-1, 1), xticks=[-1, 0, 1], yticks=[-1, 0, 1], zticks=[-1, 0, 1],
               xlabel="x (R)", ylabel="y (A)", zlabel="z (S)")
        ax.tick_params(labelsize=7)
        ax.set_box_aspect((1, 1, 1))
        ax.set_title(f"{shell_label(b)} s/mm\u00b2: {len(members)} directions", fontsize=9)
    if not weighted:
        fig.text(0.5, 0.5, "no diffusion-weighted volumes", ha="center")
    fig.suptitle("Gradient directions per shell on the unit sphere (world axes; grey: antipodes)")
    return fig


# ------------------------------------------------------------------------------------------------ page

STYLE = """body{font-family:sans-serif;margin:1.5em auto;max-width:1000px;color:#222}
h1{font-size:1.5em}h2{font-size:1.2em;border-bottom:1px solid #ccc;margin-top:1.6em}
table{border-collapse:collapse;font-size:.9em}td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left}
td.num{text-align:right;font-variant-numeric:tabular-nums}tr.bad td{background:#fde2e2}
img{max-width:100%;height:auto}ul.warnings li{color:#a40000}nav a{margin-right:1em}"""


def preferred(values: dict, key: str):
    """The measure inside the mask where there is one, else over all voxels (as the warnings choose)."""
    masked = values.get(f"{key}_masked")
    return masked if masked is not None else values.get(key)


def _value_text(v) -> str:
    if v is None or (isinstance(v, float) and not np.isfinite(v)):
        return "n/a"
    if isinstance(v, (float, np.floating)):
        return f"{float(v):.4g}"
    return str(v)


def _document(title: str, body: str) -> str:
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{html.escape(title)}</title>\n<style>\n{STYLE}\n</style>\n</head>\n"
            f"<body>\n{body}</body>\n</html>\n")


def _figure(ident: str, fig: Figure, alt: str) -> str:
    return f'<img id="fig-{ident}" alt="{html.escape(alt)}" src="{png(fig)}">\n'


def summary_table(row: dict, columns) -> str:
    lines = ["<table>\n<tr><th>measure</th><th>value</th><th>unit</th></tr>\n"]
    for c in columns:
        lines.append(f'<tr title="{html.escape(c["Description"])}"><td>{html.escape(c["LongName"])}</td>'
                     f'<td class="num">{html.escape(_value_text(row.get(c["name"])))}</td>'
                     f'<td>{html.escape(c.get("Units", ""))}</td></tr>\n')
    return "".join(lines) + "</table>\n"


def page(dwi, rep: dict, flags, ratio, coh, gradcheck: bool) -> str:
    """The HTML report of one series: `dwi` as read by `load_dwi`, `rep` the `qc_assess` dict (without
    its arrays), `flags`/`ratio` the outlier arrays, `coh` the `qc_fixel_coherence` dict or None."""
    from vistrel.gradcheck import verdict

    b0t = rep["options"]["b0_threshold"]
    sm = slice_map(flags, ratio, dwi.bvals, b0t, rep["options"]["outlier_slices"]["threshold"])
    vm = volume_metrics(dwi.data, dwi.mask, dwi.bvals, dwi.bvecs, b0t, flags)
    images, mask, picks = mosaic_images(dwi.data, dwi.mask, dwi.affine, dwi.bvals, b0t)
    flagged = sm.marked()
    warnings = list(rep["warnings"]) + list(coh["warnings"] if coh else [])
    parts = [f"<h1>QC report: {html.escape(str(dwi.path))}</h1>\n",
             "<nav>" + "".join(f'<a href="#{i}">{t}</a>' for i, t in SECTIONS) + "</nav>\n",
             f'<section id="summary">\n<h2>Summary</h2>\n<p>{rep["n_volumes"]} volumes '
             f"({rep['n_dwi_volumes']} diffusion-weighted, {rep['n_b0_volumes']} b=0), grid "
             f"{' x '.join(str(n) for n in rep['dimensions'])}, mask: {html.escape(str(dwi.mask_source))} "
             f"({rep['mask_voxels'] if rep['mask_voxels'] is not None else 'n/a'} voxels).</p>\n",
             summary_table(qc_table(dwi, rep, coh), _vistrel.qc_columns()),
             "<h3>Warnings</h3>\n" + ('<ul class="warnings">' + "".join(f"<li>{html.escape(w)}</li>" for w in warnings)
                                      + "</ul>\n" if warnings else "<p>none</p>\n"),
             "</section>\n",
             '<section id="slice-outliers">\n<h2>Slice outliers</h2>\n',
             f"<p>{len(flagged)} flagged (volume, slice) pairs"
             + (": " + ", ".join(f"({v}, {s})" for v, s in flagged) if flagged else "") + ".</p>\n",
             _figure("slice-outliers", slice_figure(sm), "slice outlier score, volumes by shell against slices"),
             "</section>\n",
             '<section id="volumes">\n<h2>Volumes</h2>\n',
             _figure("volumes", volume_figure(vm, preferred(rep, "ndc"), preferred(rep, "dwi_contrast_ratio")),
                     "neighbouring-DWI correlation and contrast ratio per volume"),
             "</section>\n",
             '<section id="mosaic">\n<h2>Images</h2>\n',
             _figure("mosaic", mosaic_figure(images, mask, picks), "axial slices with the mask outline"),
             "</section>\n",
             '<section id="gradients">\n<h2>Gradient table</h2>\n']
    if gradcheck:
        text = verdict(coh) if coh is not None and coh.get("gradient_table") else GRADCHECK_MISSING
        parts.append(f'<p id="gradcheck"><strong>{html.escape(text)}</strong></p>\n')
    parts += [_figure("gradients", gradient_figure(dwi.bvals, dwi.bvecs, b0t), "gradient directions per shell"),
              "</section>\n"]
    return _document(f"QC report: {dwi.path}", "".join(parts))


def qc_report(dwi, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD, slice_axis=2, min_slice_voxels=100,
              slice_smoothing_sigma=2.0, slice_threshold=2.5, gradcheck=False, n_threads=None, progress=None) -> str:
    """The HTML report of the DWI `dwi` (the options of `qc_pipeline`); `gradcheck` adds the verdict of
    the gradient-table check where the build has it. Returns the page as text and writes nothing."""
    progress = progress or cli.QuietProgress()
    d, rep, coh = read_and_assess(dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold,
                                  slice_axis=slice_axis, min_slice_voxels=min_slice_voxels,
                                  slice_smoothing_sigma=slice_smoothing_sigma, slice_threshold=slice_threshold,
                                  gradcheck=gradcheck, n_threads=n_threads, progress=progress)
    flags, ratio = rep.pop("outlier_flags"), rep.pop("outlier_ratio")
    return progress.step("HTML report", lambda: page(d, rep, flags, ratio, coh, gradcheck))


# ------------------------------------------------------------------------------------------------ group page

def _badness(row: dict) -> tuple:
    """Checks failed (low NDC, low contrast ratio, outlier slices, a better gradient-table convention),
    then the NDC: the worst series sort first."""
    ndc, dcr = preferred(row, "ndc"), preferred(row, "dwi_contrast_ratio")
    ratio = row.get("gradient_table_ratio")
    failed = sum((ndc is None or not ndc >= NDC_LIMIT, dcr is None or not dcr >= CONTRAST_LIMIT,
                  (row.get("n_outlier_slices") or 0) > 0, ratio is not None and ratio > 1.0))
    return (-failed, ndc if ndc is not None and np.isfinite(ndc) else -np.inf, str(row.get("series", "")))


def group_page(rows, columns=None, title="QC of the cohort") -> str:
    """The cohort's page: one row per series, worst first, each linking to its report. A row is a dict
    with "series" (the name shown), "report" (the link, relative to the page) and the QC table's values
    keyed by column name; `columns` is the catalogue of `qc_columns()` (the default)."""
    columns = _vistrel.qc_columns() if columns is None else columns
    head = "".join(f'<th title="{html.escape(c["Description"])}">{html.escape(c["LongName"])}'
                   + (f' ({html.escape(c["Units"])})' if "Units" in c else "") + "</th>" for c in columns)
    body = []
    for row in sorted(rows, key=_badness):
        cells = "".join(f'<td class="num">{html.escape(_value_text(row.get(c["name"])))}</td>' for c in columns)
        link = f'<a href="{html.escape(str(row["report"]), quote=True)}">{html.escape(str(row["series"]))}</a>'
        bad = ' class="bad"' if _badness(row)[0] < 0 else ""
        body.append(f"<tr{bad}><td>{link}</td>{cells}</tr>\n")
    text = (f"<h1>{html.escape(title)}</h1>\n<p>{len(body)} series, worst first (shaded: at least one check "
            f"failed: NDC below {NDC_LIMIT:g}, contrast ratio below {CONTRAST_LIMIT:g}, outlier slices, or a "
            f"better gradient-table convention).</p>\n<table>\n<tr><th>series</th>{head}</tr>\n{''.join(body)}"
            f"</table>\n")
    return _document(title, text)

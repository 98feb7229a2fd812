"""The HTML QC report: what its figures hold (checked on the data behind them), the page as a browser
shows it, the same bytes for the same input, and the cohort's group page."""

import base64
import re
import shutil
import subprocess
from html.parser import HTMLParser

import nibabel as nib
import numpy as np
import pytest

import _vistrel
import vistrel
from test_shore_basis import multi_shell_table
from vistrel import phantom_files, qc, report

SHAPE = (20, 20, 12)
DROP_SLICE = 6
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
HAS_COHERENCE = hasattr(_vistrel, "qc_fixel_coherence")


@pytest.fixture(scope="module")
def series(tmp_path_factory):
    """The multi-shell phantom as files, and a copy with a slice dropout in one b=2000 volume and the
    x and y rows of its bvecs file swapped: {"clean"|"broken": (dir, dropout volume)}."""
    d = tmp_path_factory.mktemp("clean")
    phantom_files.phantom_pipeline(d, kind="multi_shell", shape=SHAPE, noise_sigma=10.0, overwrite=True)
    img = nib.load(str(d / "dwi.nii.gz"))
    data = np.asarray(img.dataobj, dtype=np.float32)
    bvals = np.loadtxt(d / "dwi.bval")
    vol = int(np.nonzero(np.abs(bvals - 2000) < 1)[0][3])
    data[:, :, DROP_SLICE, vol] *= 0.1
    b = tmp_path_factory.mktemp("broken")
    nib.save(nib.Nifti1Image(data, img.affine), str(b / "dwi.nii.gz"))
    shutil.copy(d / "dwi.bval", b / "dwi.bval")
    shutil.copy(d / "mask.nii.gz", b / "mask.nii.gz")
    vecs = np.loadtxt(d / "dwi.bvec")
    np.savetxt(b / "dwi.bvec", vecs[[1, 0, 2]], fmt="%.8f")
    return {"clean": (d, None), "broken": (b, vol)}


def fsl(d):
    return [str(d / "dwi.bvec"), str(d / "dwi.bval")]


def page_of(d, **options):
    return vistrel.qc_report(str(d / "dwi.nii.gz"), fslgrad=fsl(d), mask=str(d / "mask.nii.gz"), **options)


def images(text):
    return dict(re.findall(r'<img id="fig-([a-z-]+)" alt="[^"]*" src="data:image/png;base64,([^"]+)"', text))


# ------------------------------------------------------------------------------------------------ data behind figures

@pytest.mark.parametrize("bvals, expected", [
    ([0, 5, 1000, 1000, 2000], [(0.0, [0, 1]), (1000.0, [2, 3]), (2000.0, [4])]),
    ([3000, 1000, 2990], [(1000.0, [1]), (2995.0, [0, 2])]),
    ([1000, 1050, 1060], [(1036.6666666666667, [0, 1, 2])]),  # the running mean moves towards 1060
    ([1000, 1060, 1050], [(1025.0, [0, 2]), (1060.0, [1])]),
    ([50, 51], [(0.0, [0]), (51.0, [1])]),  # b equal to the threshold is b=0
])
def test_shell_grouping(bvals, expected):
    got = report.shells(np.array(bvals, dtype=float), 50.0)
    assert [v for _, v in got] == [v for _, v in expected]
    np.testing.assert_allclose([b for b, _ in got], [b for b, _ in expected])


@pytest.mark.parametrize("beyond", [False, True])
def test_shells_are_the_ones_the_module_fits(beyond):
    """The report groups a table as the module does at its defaults, right at both edges: a volume at the
    b=0 threshold, and a shell exactly one tolerance from the first shell's mean (or one step beyond both)."""
    step = (lambda b: np.nextafter(b, np.inf)) if beyond else (lambda b: b)
    bvals, bvecs = multi_shell_table([1000.0, step(1000.0 + report.SHELL_TOLERANCE), 2500.0], 10)
    bvals[1] = step(vistrel.io.B0_THRESHOLD)
    data = (1000.0 * np.exp(-1e-3 * bvals)).astype(np.float32).reshape(1, 1, 1, -1)
    fit = _vistrel.shore_fit(data, bvals, bvecs, np.ones((1, 1, 1), bool), regularization="l2", radial_order=4)
    got = [b for b, _ in report.shells(bvals, vistrel.io.B0_THRESHOLD) if b != 0.0]
    assert len(got) == (4 if beyond else 2)
    assert got == pytest.approx(fit["sidecar"]["dwi_shells"], rel=1e-12)


def test_dropout_is_the_marked_cell_at_its_volume_and_slice(series):
    d, vol = series["broken"]
    dwi = vistrel.io.load_dwi(str(d / "dwi.nii.gz"), fslgrad=fsl(d), mask=str(d / "mask.nii.gz"))
    rep = _vistrel.qc_assess(dwi.data, dwi.bvals, dwi.bvecs, dwi.mask)
    sm = report.slice_map(rep["outlier_flags"], rep["outlier_ratio"], dwi.bvals, 50.0, 2.5)
    assert sm.marked() == [(vol, DROP_SLICE)]
    row = int(np.nonzero(sm.volumes == vol)[0][0])
    label, first, end = next(g for g in sm.groups if g[1] <= row < g[2])
    assert label == "b=2000" and np.all(np.abs(dwi.bvals[sm.volumes[first:end]] - 2000) < 1)
    assert sorted(sm.volumes) == list(range(dwi.data.shape[3]))  # every volume once
    assert sm.ratio[row, DROP_SLICE] > 2.5 and sm.flags[row, DROP_SLICE]

    vm = report.volume_metrics(dwi.data, dwi.mask, dwi.bvals, dwi.bvecs, 50.0, rep["outlier_flags"])
    assert list(vm.volumes[vm.outlier]) == [vol]
    # The module's masked NDC is the mean of the same per-volume correlations.
    assert np.mean(vm.correlation) == pytest.approx(rep["ndc_masked"], rel=1e-9)
    assert set(vm.shell_b) == {1000.0, 2000.0, 3000.0}

    text = page_of(d)
    assert "slice-outliers" in images(text) and f"({vol}, {DROP_SLICE})" in text


def test_mosaic_images_are_the_mean_b0_and_one_volume_per_shell(series):
    d, _ = series["clean"]
    dwi = vistrel.io.load_dwi(str(d / "dwi.nii.gz"), fslgrad=fsl(d), mask=str(d / "mask.nii.gz"))
    imgs, mask, picks = report.mosaic_images(dwi.data, dwi.mask, dwi.affine, dwi.bvals, 50.0)
    assert [t.split(" s/mm")[0] for t, _ in imgs] == ["mean b=0", "b=1000", "b=2000", "b=3000"]
    b0 = dwi.bvals <= 50
    np.testing.assert_allclose(imgs[0][1], dwi.data[..., b0].mean(axis=3), rtol=1e-6)  # RAS phantom: no reorder
    assert mask.sum() == dwi.mask.sum() and 2 <= len(picks) <= report.MOSAIC_SLICES
    assert all(mask[:, :, k].any() for k in picks)


# ------------------------------------------------------------------------------------------------ page and command line

def test_page_is_self_contained_small_and_the_same_bytes_each_time(series, tmp_path, capsys):
    d, _ = series["broken"]
    outs = []
    for run in ("a", "b"):
        status = qc.main([str(d / "dwi.nii.gz"), "--fslgrad", *fsl(d), "--mask", str(d / "mask.nii.gz"),
                          str(tmp_path / run / "qc.json"), "--html", str(tmp_path / run / "qc.html"), "--gradcheck"])
        assert status == 0
        outs.append((tmp_path / run / "qc.html").read_bytes())
    err = capsys.readouterr().err
    assert outs[0] == outs[1]
    text = outs[0].decode("utf-8")
    assert len(outs[0]) < 2_000_000
    assert "<script" not in text and not re.search(r'(src|href)="(https?:)?//', text)
    figs = images(text)
    assert set(figs) == {"slice-outliers", "volumes", "mosaic", "gradients"}
    for data in figs.values():
        raw = base64.b64decode(data)
        assert raw.startswith(b"\x89PNG") and b"tEXt" not in raw and b"tIME" not in raw
    for c in _vistrel.qc_columns():  # the header table names every column with its unit
        assert c["LongName"] in text
    assert "DWI contrast ratio" in text and "s/mm^2" in text
    if HAS_COHERENCE:
        assert 'id="gradcheck"' in text and "gradient table SUSPECT" in text
    else:
        assert report.GRADCHECK_MISSING in text and err.count(report.GRADCHECK_MISSING) == 2


@pytest.mark.parametrize("page, message", [
    ("qc.html", "refusing to overwrite"),  # exists
    ("qc.json", "would replace another output"),
    ("./sub/../qc_volumes.tsv", "would replace another output"),
])
def test_page_that_would_replace_a_file_is_refused_before_any_work(series, tmp_path, capsys, monkeypatch, page,
                                                                  message):
    d, _ = series["clean"]
    (tmp_path / "qc.html").write_text("keep")
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    status = qc.main([str(d / "dwi.nii.gz"), "--fslgrad", *fsl(d), "qc.json", "--html", page])
    assert status == 2 and message in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["qc.html", "sub"]
    assert (tmp_path / "qc.html").read_text() == "keep"


@pytest.mark.skipif(not HAS_COHERENCE, reason="qc_fixel_coherence not in this build")
def test_gradcheck_verdict_of_the_clean_table(series):
    d, _ = series["clean"]
    assert "gradient table OK" in page_of(d, gradcheck=True)
    assert 'id="gradcheck"' not in page_of(d)


@pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
def test_headless_chromium_shows_every_section(series, tmp_path):
    import matplotlib.image

    d, vol = series["broken"]
    page = tmp_path / "qc.html"
    page.write_text(page_of(d, gradcheck=True), encoding="utf-8")
    base = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
            f"--user-data-dir={tmp_path / 'profile'}"]
    dom = subprocess.run([*base, "--dump-dom", page.as_uri()], capture_output=True, text=True, timeout=120)
    assert dom.returncode == 0
    for ident, title in report.SECTIONS:
        assert f'<section id="{ident}">' in dom.stdout and f"<h2>{title}</h2>" in dom.stdout
    assert dom.stdout.count('<img id="fig-') == 4 and f"({vol}, {DROP_SLICE})" in dom.stdout
    shot = tmp_path / "shot.png"
    run = subprocess.run([*base, "--window-size=1100,3600", f"--screenshot={shot}", page.as_uri()],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and shot.exists()
    pixels = matplotlib.image.imread(str(shot))[..., :3]
    ink = (pixels < 0.9).any(axis=2)
    rows = np.nonzero(ink.any(axis=1))[0]
    assert ink.mean() > 0.05 and rows[-1] - rows[0] > 0.5 * ink.shape[0]  # drawn, down the whole page
    assert len(np.unique(pixels.reshape(-1, 3).round(2), axis=0)) > 50  # figures, not just text


# ------------------------------------------------------------------------------------------------ group page

class _Rows(HTMLParser):
    """Table rows of a page as (class, link, cell texts)."""

    def __init__(self):
        super().__init__()
        self.rows, self._row = [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr":
            self._row = [a.get("class"), None, []]
        elif tag == "a" and self._row is not None:
            self._row[1] = a["href"]
        elif tag in ("td", "th") and self._row is not None:
            self._row[2].append("")

    def handle_data(self, data):
        if self._row is not None and self._row[2]:
            self._row[2][-1] += data

    def handle_endtag(self, tag):
        if tag == "tr":
            self.rows.append(tuple(self._row))
            self._row = None


def test_group_page_lists_series_worst_first_with_links():
    good = dict(ndc_masked=0.9, dwi_contrast_ratio_masked=1.5, n_outlier_slices=0, max_b=1000.0)
    rows = [dict(series="sub-01", report="sub-01/qc.html", **good),
            dict(series="sub-02", report="sub-02/qc.html", **{**good, "n_outlier_slices": 3}),
            dict(series="sub-03 <&>", report="sub 03/a&b.html", **{**good, "ndc_masked": 0.3,
                                                                     "dwi_contrast_ratio_masked": 1.0}),
            dict(series="sub-04", report="sub-04/qc.html", **{**good, "ndc_masked": 0.8}),
            dict(series="sub-05", report="sub-05/qc.html", **{**good, "gradient_table_ratio": 1.8})]
    parser = _Rows()
    parser.feed(report.group_page(rows))
    header, *body = parser.rows
    names = [c["name"] for c in _vistrel.qc_columns()]
    assert len(header[2]) == 1 + len(names) and header[2][7] == "Maximum b-value (s/mm^2)"
    assert [r[2][0] for r in body] == ["sub-03 <&>", "sub-02", "sub-05", "sub-04", "sub-01"]
    assert [r[1] for r in body][0] == "sub 03/a&b.html"
    assert [r[0] for r in body] == ["bad", "bad", "bad", None, None]
    sub4 = dict(zip(["series", *names], body[3][2]))
    assert sub4["ndc_masked"] == "0.8" and sub4["max_b"] == "1000" and sub4["fixel_coherence"] == "n/a"

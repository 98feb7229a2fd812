"""vistrel-batch over a small BIDS dataset: a local Dask cluster, then a scheduler and two workers started
as separate processes, on four phantom series of which one is broken on purpose."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
from html.parser import HTMLParser
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

from vistrel import batch, phantom_files

SHAPE = (12, 12, 8)
SERIES = {"sub-01_ses-1": "sub-01/ses-1/dwi", "sub-01_ses-2": "sub-01/ses-2/dwi", "sub-02": "sub-02/dwi",
          "sub-02_acq-broken": "sub-02/dwi"}
GOOD = ("sub-01_ses-1", "sub-01_ses-2", "sub-02")
MASKS = "derivatives/masks/{dir}/{name}_desc-brain_mask.nii.gz"
DASK = Path(sys.executable).parent / "dask"
BATCH = Path(sys.executable).parent / "vistrel-batch"


@pytest.fixture(scope="module")
def bids(tmp_path_factory):
    """Two subjects, one with two sessions; sub-02_acq-broken has one b-value too few."""
    root = tmp_path_factory.mktemp("bids")
    (root / "dataset_description.json").write_text('{"Name": "phantoms", "BIDSVersion": "1.8.0"}\n')
    for seed, (name, folder) in enumerate(SERIES.items(), start=1):
        src = tmp_path_factory.mktemp(name)
        phantom_files.phantom_pipeline(src, shape=SHAPE, noise_sigma=10.0, seed=seed)
        dst = root / folder
        dst.mkdir(parents=True, exist_ok=True)
        shutil.copy(src / "dwi.nii.gz", dst / f"{name}_dwi.nii.gz")
        shutil.copy(src / "dwi.bvec", dst / f"{name}_dwi.bvec")
        bvals = (src / "dwi.bval").read_text()
        (dst / f"{name}_dwi.bval").write_text(bvals.rsplit(" ", 1)[0] + "\n" if "broken" in name else bvals)
        mask = root / MASKS.format(dir=folder, name=name)
        mask.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(src / "mask.nii.gz", mask)
    return root


def run(argv, capsys):
    try:
        status = batch.main([str(a) for a in argv])
    except SystemExit as e:
        status = e.code
    out = capsys.readouterr()
    return status, out.out, out.err


def rows(text):
    lines = text.splitlines()
    return [dict(zip(lines[0].split("\t"), line.split("\t"))) for line in lines[1:]]


def derivatives(root):
    """{relative path: bytes} of every file under `root` but the run table (its seconds vary)."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and p.name != "batch.tsv"}


def dti_args(bids, out):
    return [bids, "dti", "--mask-pattern", MASKS, "--output-dir", out]


@pytest.fixture(scope="module")
def local_run(bids, tmp_path_factory):
    """The dti job on a LocalCluster of two one-thread workers: (output dir, status, stdout, stderr)."""
    out = tmp_path_factory.mktemp("local") / "vistrel"
    status = batch.main([str(a) for a in dti_args(bids, out) + ["--workers", "2", "--threads-per-worker", "1"]])
    return out, status


def test_local_cluster_writes_derivatives_reports_the_broken_series_skips_and_overwrites(bids, local_run, capsys):
    out, status = local_run
    capsys.readouterr()
    assert status == 1
    table = rows((out / "batch.tsv").read_text())
    assert [r["series"] for r in table] == sorted(SERIES)
    status_of = {r["series"]: r for r in table}
    assert all(status_of[s]["status"] == "done" for s in GOOD)
    broken = status_of["sub-02_acq-broken"]
    assert broken["status"] == "failed" and broken["message"].endswith("sub-02_acq-broken_dwi.bval has 65 b-values")
    for name in GOOD:
        for m in ("fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir"):
            img = nib.load(out / SERIES[name] / f"{name}_model-dti_{m}.nii.gz")
            assert img.shape[:3] == SHAPE
    assert not list(out.rglob("sub-02_acq-broken*")) and not list(out.rglob(".*"))
    description = json.loads((out / "dataset_description.json").read_text())
    assert description["DatasetType"] == "derivative" and description["GeneratedBy"][0]["Name"] == "vistrel"

    # The group table: mean FA and MD in each series' mask, as nibabel reads the maps and the mask.
    group = {r["series"]: r for r in rows((out / "group_dti.tsv").read_text())}
    assert sorted(group) == list(GOOD)
    for name in GOOD:
        mask = np.asarray(nib.load(bids / MASKS.format(dir=SERIES[name], name=name)).dataobj) != 0
        for m in ("fa", "md"):
            values = np.asarray(nib.load(out / SERIES[name] / f"{name}_model-dti_{m}.nii.gz").dataobj)[mask]
            assert float(group[name][f"mean_{m}"]) == pytest.approx(values.mean(dtype=np.float64), rel=1e-5)
        assert int(group[name]["n_voxels"]) == mask.sum()
    before = derivatives(out)
    inodes = {p: os.stat(p).st_ino for p in out.rglob("*_model-dti_*")}

    # Again: everything done is skipped, nothing rewritten; the table goes to standard output too. The
    # temporary files a run killed while writing left beside a series' outputs are removed.
    stale = leave_temps(out / SERIES["sub-01_ses-1"] / "sub-01_ses-1_model-dti_fa.nii.gz")
    status, stdout, err = run(dti_args(bids, out) + ["--workers", "2", "--quiet"], capsys)
    assert not any(os.path.lexists(p) for p in stale)
    assert status == 1 and err == ""
    assert stdout == (out / "batch.tsv").read_text()
    assert {r["series"]: r["status"] for r in rows(stdout)} == {**dict.fromkeys(GOOD, "skipped"),
                                                                  "sub-02_acq-broken": "failed"}
    assert {p: os.stat(p).st_ino for p in inodes} == inodes and derivatives(out) == before

    # A series missing one output (an interrupted run) is redone, the others still skipped; of the hidden
    # files only the temporary siblings of the run's series' outputs go.
    md = out / SERIES["sub-02"] / "sub-02_model-dti_md.nii.gz"
    md.unlink()
    stale = leave_temps(md) + leave_temps(md.with_name("sub-02_acq-broken_model-dti_fa.nii.gz"))
    outside = leave_temps(out / SERIES["sub-01_ses-2"] / "sub-01_ses-2_model-dti_md.nii.gz")
    kept = [md.with_name(n) for n in (".sub-02_model-dti_md.tmp.x.1.nii.gz", "sub-02_model-dti_md.tmp.1.2.nii.gz",
                                      ".sub-02_model-dti_md.tmp.1.2.nii", ".sub-02_model-dti_md.tmp.1.2.nii.gz.bak",
                                      ".sub-02_model-dti.tmp.1.2.nii.gz", ".sub-02_model-dti_md2.tmp.1.2.nii.gz")]
    for p in kept:
        p.write_bytes(b"not ours")
    status, stdout, err = run(dti_args(bids, out) + ["--workers", "2", "--participant-label", "02"], capsys)
    assert {r["series"]: r["status"] for r in rows(stdout)} == {"sub-02": "done", "sub-02_acq-broken": "failed"}
    assert "[2/2]" in err and md.read_bytes() == before[str(md.relative_to(out))]
    assert not any(os.path.lexists(p) for p in stale) and all(p.read_bytes() == b"not ours" for p in kept)
    assert all(os.path.lexists(p) for p in outside) and (out.parent / "elsewhere" / "keep").read_bytes() == b"x"
    for p in kept:
        p.unlink()

    # --overwrite redoes every series, with the same bytes. (The inodes are taken afresh: the redone
    # series' files already changed theirs above, and a number freed there may be handed out again.)
    inodes = {p: os.stat(p).st_ino for p in inodes}
    status, stdout, _ = run(dti_args(bids, out) + ["--workers", "2", "--overwrite", "--quiet"], capsys)
    assert [r["status"] for r in rows(stdout)] == ["done", "done", "done", "failed"]
    assert all(os.stat(p).st_ino != ino for p, ino in inodes.items()) and derivatives(out) == before


def leave_temps(output: Path) -> list[Path]:
    """What a run killed while writing `output` leaves beside it: a temporary file as the writers name
    it, one of another process, a temporary directory (a directory format's) and a temporary name that
    is a link to the folder `elsewhere` beside the derivatives (only the link may go)."""
    from vistrel.io import temp_sibling

    stem, ext = output.name.split(".", 1)
    temps = [temp_sibling(output)] + [output.with_name(f".{stem}.tmp.{pid}.{n}.{ext}") for pid, n in
                                      ((4194305, 999999999), (17, 0), (18, 3))]
    temps[0].write_bytes(b"half")
    temps[1].write_bytes(b"half")
    temps[2].mkdir()
    (temps[2] / "dataset.json").write_text("{}")
    elsewhere = next(p for p in output.parents if p.name == "vistrel").parent / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    (elsewhere / "keep").write_bytes(b"x")
    temps[3].symlink_to(elsewhere, target_is_directory=True)
    return temps


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop(procs):
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
    for p in reversed(procs):
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


def test_scheduler_and_two_worker_processes_give_the_local_derivatives_byte_for_byte(bids, local_run, tmp_path,
                                                                                       capsys):
    from distributed import Client

    address = f"tcp://127.0.0.1:{_free_port()}"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path)
    procs = [subprocess.Popen([DASK, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
                               "--no-dashboard"], **quiet)]
    try:
        for _ in range(2):
            procs.append(subprocess.Popen([DASK, "worker", address, "--nthreads", "1", "--no-dashboard",
                                           "--host", "127.0.0.1"], **quiet))
        with Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=30)
        out = tmp_path / "vistrel"
        status, stdout, _ = run(dti_args(bids, out) + ["--scheduler", address, "--quiet"], capsys)
        assert status == 1
        assert [r["status"] for r in rows(stdout)] == ["done", "done", "done", "failed"]
        assert derivatives(out) == derivatives(local_run[0])
    finally:
        _stop(procs)


def test_ctrl_c_ends_the_command_at_once_with_nothing_half_written(tmp_path):
    """SIGINT to the command's process group, as a terminal sends it, while a local worker runs a series
    that would take minutes (niter=300): exit status 130 without waiting for it, no traceback, and none
    of its outputs."""
    name = "sub-01"
    phantom_files.phantom_pipeline(tmp_path / "src", shape=(24, 24, 16), noise_sigma=20.0, seed=1)
    (tmp_path / "bids" / name / "dwi").mkdir(parents=True)
    for ext in ("nii.gz", "bval", "bvec"):
        shutil.copy(tmp_path / "src" / f"dwi.{ext}", tmp_path / "bids" / name / "dwi" / f"{name}_dwi.{ext}")
    out = tmp_path / "vistrel"
    p = subprocess.Popen([BATCH, tmp_path / "bids", "ss3t-full", "--output-dir", out, "--workers", "1", "--option",
                          "niter=300", "--option", "export=False"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, start_new_session=True)
    try:
        assert "ss3t-full on 1 series (1 local worker(s)" in p.stderr.readline()
        time.sleep(1)  # the series is in its fit
        os.killpg(p.pid, signal.SIGINT)
        stdout, stderr = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 130 and stdout == "" and "Traceback" not in stderr, stderr
    assert [f.name for f in out.rglob("*") if f.is_file()] == ["dataset_description.json"]


def test_bad_runs_stop_before_any_task(bids, tmp_path, capsys):
    cases = [
        ([tmp_path / "missing", "dti"], "no such directory"),
        ([tmp_path, "dti"], "no diffusion series"),
        ([bids, "dti", "--participant-label", "sub-01", "03"], "no diffusion series of participant 03"),
        ([bids, "dti", "--option", "lmax=6"], "--option lmax: not an option of the dti job"),
        ([bids, "dti", "--option", "n_threads=2"], "--option n_threads: not an option"),
        ([bids, "ss3t-full", "--option", "niter"], "expected KEY=VALUE"),
        ([bids, "dti", "--mask-pattern", "{subjet}.nii"], "unknown field"),
        ([bids, "dti", "--threads-per-worker", 10 ** 8], "exceed the"),
        ([bids, "dti", "--workers", 3, "--scheduler", "tcp://127.0.0.1:1"], "not both"),
        ([bids, "sleep"], "invalid choice"),
    ]
    for argv, text in cases:
        status, stdout, err = run(argv, capsys)
        assert status == 2 and text in err and err.count("\n") == 1 and stdout == "", (argv, err)
    assert not (bids / "derivatives" / "vistrel").exists() and not (tmp_path / "derivatives").exists()


def test_finding_series_with_labels_masks_and_sidecars(bids, tmp_path, monkeypatch):
    found = batch.find_series(bids, tmp_path, participant_labels=["sub-02"], mask_pattern=MASKS)
    assert [s.name for s in found] == ["sub-02", "sub-02_acq-broken"]
    s = found[0]
    assert s.bval == str(bids / "sub-02/dwi/sub-02_dwi.bval") and s.bvec.endswith("sub-02/dwi/sub-02_dwi.bvec")
    assert s.mask == str(bids / "derivatives/masks/sub-02/dwi/sub-02_desc-brain_mask.nii.gz")
    assert s.outdir == str(tmp_path / "sub-02" / "dwi")
    monkeypatch.chdir(bids.parent)  # paths as typed, relative: the tasks get them absolute
    [s] = batch.find_series(f"{bids.name}/", "out", participant_labels=["02"])[:1]
    assert s.dwi == str(bids / "sub-02/dwi/sub-02_dwi.nii.gz") and s.outdir == str(bids.parent / "out/sub-02/dwi")
    assert batch.cluster_size(None, None, cpus=8) == (8, 1) and batch.cluster_size(None, 3, cpus=8) == (2, 3)
    assert batch.parse_options("shore", ["fit_options={'radial_order': 4}", "format=zvf-archive"]) == {
        "fit_options": {"radial_order": 4}, "format": "zvf-archive"}


def test_qc_group_table_holds_each_series_qc_row(bids, tmp_path, capsys):
    out = tmp_path / "qc"
    status, stdout, _ = run([bids, "qc", "--output-dir", out, "--workers", "1", "--participant-label", "01",
                             "--quiet"], capsys)
    assert status == 0 and [r["status"] for r in rows(stdout)] == ["done", "done"]
    group = rows((out / "group_qc.tsv").read_text())
    for name, row in zip(("sub-01_ses-1", "sub-01_ses-2"), group):
        own = rows((out / SERIES[name] / f"{name}_dwiqc_qc.tsv").read_text())
        assert row == {"series": name, **own[0]} and int(row["n_dwi_volumes"]) == 60
        assert json.loads((out / SERIES[name] / f"{name}_dwiqc.json").read_text())["mask"] == "b0_mask"

    # The group page: one row per series, each linking (relatively) to that series' own HTML report.
    page = GroupPage()
    page.feed((out / "group_qc.html").read_text(encoding="utf-8"))
    page.close()
    assert page.title == "QC of the cohort" and sorted(page.links) == ["sub-01_ses-1", "sub-01_ses-2"]
    for name, href in page.links.items():
        target = (out / urllib.parse.unquote(href)).resolve()
        assert not Path(href).is_absolute() and target == (out / SERIES[name] / f"{name}_dwiqc.html").resolve()
        assert target.is_file() and f"QC report: {bids / SERIES[name] / name}_dwi.nii.gz" in target.read_text()
    assert not list(out.rglob(".*"))


class GroupPage(HTMLParser):
    """The page's title and {link text: href} of the links in its table rows."""

    def __init__(self):
        super().__init__()
        self.title, self.links, self._href, self._in = "", {}, None, None

    def handle_starttag(self, tag, attrs):
        self._in = tag
        if tag == "a":
            self._href = dict(attrs)["href"]

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "a" and self._href is not None:
            assert data not in self.links
            self.links[data] = self._href

    def handle_endtag(self, tag):
        self._in = self._href = None

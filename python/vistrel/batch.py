"""vistrel-batch: one job of the Python layer over every diffusion series of a BIDS dataset, each series
one Dask task, on a local cluster sized to the machine or on any running Dask scheduler.

The local cluster's workers are threads of this process: the module releases the interpreter lock,
so their series run in parallel, and no worker process has to start and import the module first.

Outputs are BIDS derivatives (OUTPUT_DIR/sub-*/[ses-*/]dwi/, the series' entities kept in the file
names); a series whose outputs all exist is skipped unless --overwrite, and the temporary files that a
run killed while writing left beside a series' outputs are removed. The run ends with the table of
series, status, seconds and message on standard output and as OUTPUT_DIR/batch.tsv, and, for the dti
and qc jobs, the group table OUTPUT_DIR/group_{dti,qc}.tsv (one row per series). The qc job also writes
each series' HTML report and the group page OUTPUT_DIR/group_qc.html linking to them.
"""

from __future__ import annotations

import ast
import atexit
import contextlib
import gc
import inspect
import json
import logging
import os
import shutil
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import vistrel
from vistrel import cli, native
from vistrel.io import B0_THRESHOLD, InputError, load_dwi, load_map, save_text, temp_siblings

PROG = "vistrel-batch"
EXIT_FAILED_SERIES = 1
DWI_SUFFIXES = ("_dwi.nii.gz", "_dwi.nii")
# The options every task sets itself; the others go to the job's pipeline function as given.
RESERVED = ("fslgrad", "grad", "html", "mask", "overwrite", "n_threads", "progress")
BATCH_COLUMNS = ("series", "status", "seconds", "message")


@dataclass(frozen=True)
class Series:
    """One diffusion series of the dataset and where its derivatives go."""

    name: str  # the file name's entities: sub-01_ses-1_acq-b1000
    dwi: str
    bval: str
    bvec: str
    mask: str | None
    outdir: str  # OUTPUT_DIR/sub-01/ses-1/dwi

    def out(self, suffix: str) -> str:
        return os.path.join(self.outdir, f"{self.name}_{suffix}")


# ----------------------------------------------------------------------------------------------------------------
# Jobs: the pipeline function, its output arguments and the files it writes


def _ss3t(s: Series, options: dict):
    from vistrel.ss3t import maps_beside

    export = options.setdefault("export", native.available("ss3t_export"))
    out = s.out("model-ss3t_fod.zvf")
    return [out], ([out] if export else []) + list(maps_beside(out).values())


def _shore(s: Series, options: dict):
    from vistrel.shore import beside

    export = options.setdefault("export", native.available("shore_export"))
    micro = options.setdefault("microstructure", native.available("shore_microstructure"))
    out = s.out("model-shore_fod.zvf")
    return [out], ([out] if export else []) + list(beside(out, micro).values())


def _dti(s: Series, options: dict):
    from vistrel.dti import MAPS, prefixed

    prefix = s.out("model-dti")
    return [prefix], [prefixed(prefix, m) for m in MAPS]


def _qc(s: Series, options: dict):
    from vistrel.qc import qc_files

    report, options["html"] = s.out("dwiqc.json"), s.out("dwiqc.html")
    return [report], [*qc_files(report).values(), options["html"]]


def _response(s: Series, options: dict):
    texts = [s.out(f"label-{t}_response.txt") for t in ("WM", "GM", "CSF")]
    return texts, list(texts)


JOBS = {"ss3t-full": ("ss3t_pipeline", _ss3t), "shore": ("shore_pipeline", _shore), "dti": ("dti_pipeline", _dti),
        "qc": ("qc_pipeline", _qc), "response": ("response_pipeline", _response)}


def plan(job: str, s: Series, options: dict):
    """(positional output arguments, keyword options, files the job writes) of `job` on `s`."""
    options = dict(options)
    args, outputs = JOBS[job][1](s, options)
    return args, options, outputs


# ----------------------------------------------------------------------------------------------------------------
# Group tables


def dti_row(s: Series, outputs, b0_threshold=B0_THRESHOLD) -> dict:
    """Mean FA and MD (mm^2/s) in the series' mask, the mask the fit used."""
    from vistrel.dti import MAPS

    d = load_dwi(s.dwi, fslgrad=(s.bvec, s.bval), mask=s.mask, b0_threshold=b0_threshold)
    fa, md = (load_map(outputs[MAPS.index(m)], f"{m.upper()} map", d.mask.shape, d.affine) for m in ("fa", "md"))
    n = int(d.mask.sum())
    mean = (lambda m: float(np.mean(m[d.mask], dtype=np.float64))) if n else (lambda m: None)
    return {"n_voxels": n, "mean_fa": mean(fa), "mean_md": mean(md)}


def qc_row(s: Series, outputs, **_) -> dict:
    """The one-row QC table the qc job wrote, as it stands (its columns are the QC table's)."""
    from vistrel.qc import qc_files

    lines = Path(qc_files(outputs[0])["table"]).read_text(encoding="utf-8").splitlines()
    return dict(zip(lines[0].split("\t"), lines[1].split("\t")))


GROUP_ROWS = {"dti": dti_row, "qc": qc_row}


def _value(text: str):
    """A cell of a QC table as its number (None for "n/a")."""
    if text == "n/a":
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def qc_group_page(out_root: Path, done) -> str:
    """The group page of the qc job: `done` holds (series, its QC row) of every series with a report;
    each row links to the series' page, relative to OUTPUT_DIR."""
    from vistrel.report import group_page

    rows = []
    for s, row in done:
        link = os.path.relpath(plan("qc", s, {})[1]["html"], out_root.absolute())
        rows.append({**{k: _value(v) for k, v in row.items()}, "series": s.name,
                     "report": urllib.parse.quote(Path(link).as_posix())})
    return group_page(rows)


# ----------------------------------------------------------------------------------------------------------------
# The task

_running: set[int] = set()  # the threads of this process running a series now (the local workers)


def _wait_for_running() -> None:
    """At exit after an interrupted run: the series still running on the local workers end first (the
    interpreter cannot shut down under a running module call)."""
    while _running:
        time.sleep(0.1)


def remove_temps(paths) -> None:
    """Removes the temporary siblings of `paths` that a run killed while writing them left behind
    (the safe writes' own names, nothing else)."""
    for path in paths:
        for tmp in temp_siblings(path):
            with contextlib.suppress(OSError):
                if tmp.is_dir() and not tmp.is_symlink():
                    shutil.rmtree(tmp)
                else:
                    tmp.unlink()


def run_series(job: str, s: Series, options: dict, overwrite: bool, n_threads: int) -> dict:
    """Runs `job` on one series (one Dask task): skipped when every output exists (unless `overwrite`);
    a partial set left by an interrupted run is replaced, and its temporary files are removed. Never
    raises: a failure is its result."""
    t = time.perf_counter()
    result = {"series": s.name, "status": "skipped", "message": "", "row": None}
    _running.add(threading.get_ident())
    try:
        args, kwargs, outputs = plan(job, s, options)
        remove_temps(outputs)
        present = [os.path.lexists(p) for p in outputs]
        if overwrite or not all(present):
            pipeline = getattr(vistrel, JOBS[job][0])
            pipeline(s.dwi, *args, fslgrad=(s.bvec, s.bval), mask=s.mask, overwrite=overwrite or any(present),
                     n_threads=n_threads, **kwargs)
            result["status"] = "done"
        if job in GROUP_ROWS:
            result["row"] = GROUP_ROWS[job](s, outputs, **{k: kwargs[k] for k in ("b0_threshold",) if k in kwargs})
    except Exception as e:  # reported in the table; the other series go on
        result.update(status="failed", message=cli._message(e), row=None)
    finally:
        _running.discard(threading.get_ident())
    result["seconds"] = round(time.perf_counter() - t, 2)
    return result


# ----------------------------------------------------------------------------------------------------------------
# The dataset


def _label(part: str, key: str) -> str:
    return part[len(key) + 1:]


def _entities(file_name: str) -> str:
    return file_name[: -len(next(x for x in DWI_SUFFIXES if file_name.endswith(x)))]


def find_series(bids_dir, output_dir, participant_labels=None, mask_pattern=None) -> list[Series]:
    """Every sub-*/[ses-*/]dwi/*_dwi.nii[.gz] of the dataset (of the given participants), sorted, with
    its .bval/.bvec sidecars and the mask `mask_pattern` names. The pattern is a path relative to
    BIDS_DIR (or absolute) with the fields {subject}, {session} (labels without "sub-"/"ses-", the
    session empty when there is none), {name} (the series' entities) and {dir} (its dwi folder)."""
    root = Path(bids_dir).absolute()  # workers elsewhere have another working directory
    if not root.is_dir():
        raise InputError(f"BIDS directory {bids_dir}: " + ("not a directory" if root.exists() else "no such directory"))
    wanted = None if participant_labels is None else {p[4:] if p.startswith("sub-") else p for p in participant_labels}
    found = []
    for pattern in ("sub-*/dwi/*_dwi.nii*", "sub-*/ses-*/dwi/*_dwi.nii*"):
        for f in root.glob(pattern):
            rel = f.relative_to(root)
            if not f.name.endswith(DWI_SUFFIXES) or not f.is_file():
                continue
            subject = _label(rel.parts[0], "sub")
            if wanted is not None and subject not in wanted:
                continue
            found.append((rel, subject, _label(rel.parts[1], "ses") if len(rel.parts) == 4 else ""))
    missing = sorted(wanted - {subject for _, subject, _ in found}) if wanted is not None else []
    if missing:
        raise InputError(f"BIDS directory {bids_dir}: no diffusion series of participant {missing[0]}")
    if not found:
        raise InputError(f"BIDS directory {bids_dir}: no diffusion series (sub-*/[ses-*/]dwi/*_dwi.nii[.gz])")
    series = []
    for name, rel, subject, session in sorted((_entities(rel.name), rel, sub, ses) for rel, sub, ses in found):
        folder = root / rel.parent
        mask = None
        if mask_pattern is not None:
            try:
                mask = str(root / mask_pattern.format(subject=subject, session=session, name=name,
                                                      dir=str(rel.parent)))
            except (KeyError, IndexError, ValueError) as e:
                raise InputError(f"--mask-pattern {mask_pattern!r}: unknown field {cli._message(e)} (use "
                                 f"{{subject}}, {{session}}, {{name}}, {{dir}})") from None
        series.append(Series(name=name, dwi=str(root / rel), bval=str(folder / f"{name}_dwi.bval"),
                             bvec=str(folder / f"{name}_dwi.bvec"), mask=mask,
                             outdir=str(Path(output_dir).absolute() / rel.parent)))
    return series


def parse_options(job: str, items) -> dict:
    """KEY=VALUE texts as keywords of the job's pipeline function (VALUE a Python literal, else text)."""
    params = inspect.signature(getattr(vistrel, JOBS[job][0])).parameters
    open_ended = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values())
    options = {}
    for item in items or ():
        key, eq, text = item.partition("=")
        key = key.strip().replace("-", "_")
        if not eq or not key:
            raise InputError(f"--option {item!r}: expected KEY=VALUE")
        if key in RESERVED or (key not in params and not open_ended) or \
                (key in params and params[key].kind is not inspect.Parameter.KEYWORD_ONLY):
            names = [n for n, p in params.items() if p.kind is inspect.Parameter.KEYWORD_ONLY and n not in RESERVED]
            raise InputError(f"--option {key}: not an option of the {job} job (one of {', '.join(names)})")
        try:
            options[key] = ast.literal_eval(text)
        except (ValueError, SyntaxError):
            options[key] = text
    return options


def description() -> str:
    return json.dumps({"Name": "vistrel derivatives", "BIDSVersion": "1.8.0", "DatasetType": "derivative",
                       "GeneratedBy": [{"Name": "vistrel", "Version": vistrel.__version__}]}, indent=2) + "\n"


# ----------------------------------------------------------------------------------------------------------------
# The run


def _dask():
    try:
        import distributed
    except ImportError:
        raise InputError("vistrel-batch needs Dask: pip install 'dask[distributed]'") from None
    return distributed


# The local cluster shares this process, and its cores, with the series it runs: its servers wake up
# rarely (the defaults sample every thread's stack every 10 ms and check the event loop every 20 ms,
# which preempts the module's threads and made each series ~10% slower), and when the scheduler
# holds the series back (more than two per worker) each worker gets one at a time, so that the next
# goes to whichever worker is free first (with two on a worker, the other could run out of work a
# whole series before the end; fewer series are spread at once and balanced by work stealing).
LOCAL_CLUSTER_CONFIG = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.admin.system-monitor.interval": "5s",
    "distributed.scheduler.worker-saturation": 1.0,
}


def cluster_size(workers, threads_per_worker, cpus=None) -> tuple[int, int]:
    """(workers, threads per worker) of the local cluster: by default one-thread workers on every CPU;
    never more threads in all than the machine has."""
    cpus = cpus or os.cpu_count() or 1
    threads = threads_per_worker or 1
    n = workers or max(1, cpus // threads)
    if n * threads > cpus:
        raise InputError(f"{n} workers x {threads} threads per worker exceed the {cpus} CPUs of this machine")
    return n, threads


def table(header, rows) -> str:
    return "\t".join(header) + "\n" + "".join("\t".join(_cell(v) for v in row) + "\n" for row in rows)


def _cell(v) -> str:
    if v is None:
        return "n/a"
    if isinstance(v, float):
        return f"{v:.6g}"
    return " ".join(str(v).split())  # a message stays one cell


def _size(path) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def batch_pipeline(bids_dir, job, *, options=None, participant_labels=None, mask_pattern=None, output_dir=None,
                   scheduler=None, workers=None, threads_per_worker=None, overwrite=False, progress=None):
    """Runs `job` (ss3t-full, shore, dti, qc, response) on every diffusion series of the BIDS dataset
    `bids_dir`, one Dask task per series: on a LocalCluster of `workers` processes (each task runs the
    module with `threads_per_worker` threads), or on the running scheduler at `scheduler`. Writes the
    derivatives under `output_dir` (default BIDS_DIR/derivatives/vistrel) with dataset_description.json,
    batch.tsv and, for dti and qc, group_{job}.tsv; the qc job adds each series' HTML report and the
    group page group_qc.html. Returns one dict per series (series, status,
    seconds, message), in the dataset's order."""
    progress = progress or cli.QuietProgress()
    if job not in JOBS:
        raise InputError(f"unknown job {job!r} (one of {', '.join(JOBS)})")
    out_root = Path(output_dir if output_dir is not None else Path(bids_dir) / "derivatives" / "vistrel")
    series = find_series(bids_dir, out_root, participant_labels, mask_pattern)
    options = dict(options or {})
    bad = sorted(set(options) & set(RESERVED))
    if bad:
        raise InputError(f"option {bad[0]}: set by vistrel-batch for every series")
    if scheduler is not None and workers is not None:
        raise InputError("give either a scheduler address or a number of workers, not both")
    distributed = _dask()
    import dask

    threads = threads_per_worker or 1
    cluster = client = None
    results = {}
    try:
        if scheduler is None:
            n, threads = cluster_size(workers, threads_per_worker)
            # Workers in this process, one task at a time each; the task's module call uses `threads`
            # threads. No memory limit: it would weigh the whole process against each worker's share.
            # The scheduler's HTTP endpoint (no dashboard) takes any free local port.
            try:
                with dask.config.set(LOCAL_CLUSTER_CONFIG):
                    cluster = distributed.LocalCluster(
                        n_workers=n, threads_per_worker=1, processes=False, memory_limit=0, dashboard_address=None,
                        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, silence_logs=logging.ERROR)
            except (RuntimeError, OSError) as e:
                raise InputError(f"cannot start the local Dask cluster ({cli._message(e)})") from None
            client = distributed.Client(cluster)
            where = f"{n} local worker(s), {threads} thread(s) per task"
        else:
            try:
                client = distributed.Client(scheduler, timeout=20)
            except (OSError, ValueError) as e:
                raise InputError(f"cannot reach the Dask scheduler at {scheduler} ({cli._message(e)})") from None
            where = f"scheduler {scheduler}, {threads} thread(s) per task"
        save_text(out_root / "dataset_description.json", description())
        progress.log(f"{job} on {len(series)} series ({where})")
        # Largest inputs first, so that no worker is left with a long series when the others are done.
        order = sorted(range(len(series)), key=lambda k: -_size(series[k].dwi))
        futures = {client.submit(run_series, job, series[k], options, overwrite, threads, pure=False): k for k in order}
        for k, future in enumerate(distributed.as_completed(futures), start=1):
            s = series[futures[future]]
            try:
                r = future.result()
            except Exception as e:  # the worker died or the task could not run
                r = {"series": s.name, "status": "failed", "seconds": None, "message": cli._message(e), "row": None}
            results[futures[future]] = r
            progress.log(f"[{k}/{len(series)}] {s.name}: {r['status']}" +
                         (f" in {r['seconds']:.2f} s" if r["seconds"] is not None else "") +
                         (f": {r['message']}" if r["message"] else ""))
    except BaseException:
        # Interrupted: a module call running on one of the local workers' threads cannot be stopped from
        # here, so the workers close without waiting for their series, which finish in the background.
        if cluster is not None:
            for w in list(cluster.workers.values()):
                cluster.sync(w.close, executor_wait=False)
            atexit.unregister(_wait_for_running)
            atexit.register(_wait_for_running)
        raise
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    ordered = [results[k] for k in range(len(series))]
    save_text(out_root / "batch.tsv", table(BATCH_COLUMNS, [[r[c] for c in BATCH_COLUMNS] for r in ordered]))
    rows = [r for r in ordered if r["row"] is not None]
    if job in GROUP_ROWS and rows:
        header = ["series", *rows[0]["row"]]
        save_text(out_root / f"group_{job}.tsv", table(header, [[r["series"], *r["row"].values()] for r in rows]))
    if job == "qc" and rows:
        done = [(s, r["row"]) for s, r in zip(series, ordered) if r["row"] is not None]
        save_text(out_root / "group_qc.html", qc_group_page(out_root, done))
    return [{c: r[c] for c in BATCH_COLUMNS} for r in ordered]


def main(argv=None) -> int:
    p = cli.parser(PROG, "Run one job (" + ", ".join(JOBS) + ") on every diffusion series of a\nBIDS "
                         "dataset (sub-*/[ses-*/]dwi/*_dwi.nii[.gz] with its .bval and .bvec), each series one "
                         "Dask\ntask, on a local cluster or a running Dask scheduler. Derivatives go to "
                         "BIDS_DIR/derivatives/vistrel/\nsub-*/[ses-*/]dwi/ with the series' entities in the file "
                         "names; a series whose outputs\nexist is skipped unless --overwrite. The run ends with the "
                         "table series/status/seconds/\nmessage on standard output and as batch.tsv (exit status 1 "
                         "when a series failed) and,\nfor dti and qc, the group table group_JOB.tsv; qc also writes "
                         "each series' HTML report\nand the group page group_qc.html linking to them.")
    p.add_argument("bids_dir", metavar="BIDS_DIR", help="the BIDS dataset")
    p.add_argument("job", choices=list(JOBS), metavar="JOB", help="one of " + ", ".join(JOBS))
    p.add_argument("--option", action="append", metavar="KEY=VALUE",
                   help="a keyword of the job's pipeline function (vistrel.ss3t_pipeline, ...), VALUE a Python "
                        "literal or text, e.g. --option lmax=6 --option b0_threshold=100; repeatable")
    p.add_argument("--participant-label", nargs="+", metavar="LABEL",
                   help="only these participants (with or without 'sub-')")
    p.add_argument("--mask-pattern", metavar="PATTERN",
                   help="brain mask of each series, relative to BIDS_DIR, with the fields {subject}, {session}, "
                        "{name} (the series' entities) and {dir} (its dwi folder), e.g. "
                        "'derivatives/masks/{dir}/{name}_desc-brain_mask.nii.gz' (default: the mask of the "
                        "mean b=0 signal)")
    p.add_argument("--output-dir", metavar="DIR", help="derivatives folder (default: BIDS_DIR/derivatives/vistrel)")
    g = p.add_argument_group("where the tasks run")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running Dask scheduler (e.g. tcp://host:8786, from dask-jobqueue or 'dask scheduler')")
    g.add_argument("--workers", type=cli.positive_int, metavar="N",
                   help="local worker processes (default: the CPUs divided by --threads-per-worker)")
    g.add_argument("--threads-per-worker", type=cli.positive_int, metavar="M",
                   help="threads of each task's module calls (default: 1); workers x M at most the CPUs")
    g = p.add_argument_group("every run")
    g.add_argument("--overwrite", action="store_true", help="redo the series whose outputs exist")
    g.add_argument("--quiet", action="store_true", help="no progress lines on standard error")

    def job(args, progress):
        results = batch_pipeline(args.bids_dir, args.job, options=parse_options(args.job, args.option),
                                 participant_labels=args.participant_label, mask_pattern=args.mask_pattern,
                                 output_dir=args.output_dir, scheduler=args.scheduler, workers=args.workers,
                                 threads_per_worker=args.threads_per_worker, overwrite=args.overwrite,
                                 progress=progress)
        print(table(BATCH_COLUMNS, [[r[c] for c in BATCH_COLUMNS] for r in results]), end="", flush=True)
        return EXIT_FAILED_SERIES if any(r["status"] == "failed" for r in results) else 0

    return cli.run(PROG, p, argv, job)


def console() -> None:
    """The vistrel-batch command. Its start-up imports what every run needs with the cyclic garbage
    collector off and then sets their objects aside from it (they live to the end; the collections over
    them cost a tenth of a second at start and again at exit). It ends as soon as its run does: after
    Ctrl-C without waiting for the series still running on the local workers' threads (their module
    calls cannot be interrupted from the main thread)."""
    gc.disable()
    try:
        import distributed  # noqa: F401
        import nibabel  # noqa: F401
    except ImportError:
        pass  # the run says what is missing
    gc.freeze()
    gc.enable()
    try:
        cli.entry(main)()
    except SystemExit as e:
        gc.freeze()
        if _running:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(e.code if isinstance(e.code, int) else 1)
        raise

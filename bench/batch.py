"""A cohort on Dask: eight phantom series through the ss3t-full job, by one process running
`vistrel.ss3t_pipeline` on them one after the other (one thread, then two) and by `vistrel-batch`
with 2 workers x 1 thread and 1 worker x 2 threads. Every run is timed as a command, from its start
to its exit (interpreter, imports and, for the batch, its cluster included).

This machine is shared, so the four runs are repeated in turns (each round in another order) and the
medians are compared. The engine's overhead per series is a batch run's wall time less the time its
series took on the workers, spread as the scheduler spreads them (largest input first, the next series
to whichever worker is free), divided by the number of series. The batch's maps are checked to be the
same bytes as the single-process run's. Target: the batch run no slower than the best single-process
run, the overhead under 0.5 s per series.

    python bench/batch.py [--repeats N]     (default 3 rounds)
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

N_SERIES = 8
SHAPE = (24, 24, 16)
BIN = pathlib.Path(sys.executable).parent
MAPS = ("wm", "gm", "csf")


def make_dataset(root: pathlib.Path) -> list[pathlib.Path]:
    from vistrel.phantom_files import phantom_pipeline

    dwis = []
    for k in range(N_SERIES):
        src = root / "src" / str(k)
        phantom_pipeline(src, shape=SHAPE, noise_sigma=20.0, seed=k + 1)
        name = f"sub-{k + 1:02d}"
        dst = root / "bids" / name / "dwi"
        dst.mkdir(parents=True)
        for ext, file in (("nii.gz", "dwi.nii.gz"), ("bval", "dwi.bval"), ("bvec", "dwi.bvec")):
            shutil.copy(src / file, dst / f"{name}_dwi.{ext}")
        dwis.append(dst / f"{name}_dwi.nii.gz")
    return dwis


def series_name(dwi: pathlib.Path) -> str:
    return dwi.name[: -len("_dwi.nii.gz")]


def sequential(dwis, out: pathlib.Path, n_threads: int) -> None:
    """The single-process run, in the process `python batch.py --one-process N_THREADS OUT DWI...`."""
    from vistrel import ss3t_pipeline

    for dwi in dwis:
        base = str(dwi)[: -len("_dwi.nii.gz")]
        ss3t_pipeline(str(dwi), str(out / f"{series_name(dwi)}.zvf"), fslgrad=(base + "_dwi.bvec", base + "_dwi.bval"),
                      export=False, overwrite=True, n_threads=n_threads)


def command_seconds(argv) -> float:
    t = time.perf_counter()
    subprocess.run([str(a) for a in argv], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def makespan(task_seconds: list[float], workers: int) -> float:
    """When the last worker is done, the series given in turn to whichever worker is free first."""
    free = [0.0] * workers
    for t in task_seconds:
        k = free.index(min(free))
        free[k] += t
    return max(free)


class Single:
    def __init__(self, root, dwis, n_threads):
        self.name, self.dwis, self.n = f"one process, {n_threads} thread(s)", dwis, n_threads
        self.out = root / f"seq{n_threads}"
        self.out.mkdir()

    def run(self):
        return command_seconds([sys.executable, __file__, "--one-process", self.n, self.out, *self.dwis]), None


class Batch:
    def __init__(self, root, dwis, workers, threads, reference):
        self.name = f"vistrel-batch {workers} worker(s) x {threads} thread(s)"
        self.bids, self.dwis, self.workers, self.threads = root / "bids", dwis, workers, threads
        self.out, self.reference = root / f"batch{workers}x{threads}", reference
        # the order the command submits the series in: largest input first, ties in the dataset's order
        self.order = [series_name(d) for d in sorted(dwis, key=lambda d: -d.stat().st_size)]

    def run(self):
        seconds = command_seconds([BIN / "vistrel-batch", self.bids, "ss3t-full", "--output-dir", self.out,
                                   "--workers", self.workers, "--threads-per-worker", self.threads, "--overwrite",
                                   "--quiet", "--option", "export=False"])
        lines = (self.out / "batch.tsv").read_text().splitlines()[1:]
        task = {cells[0]: float(cells[2]) for cells in (line.split("\t") for line in lines) if cells[1] == "done"}
        if sorted(task) != sorted(self.order):
            raise SystemExit(f"{self.name}: not every series was done: {lines}")
        for dwi in self.dwis:
            name = series_name(dwi)
            for m in MAPS:
                ours = self.out / dwi.relative_to(self.bids).parent / f"{name}_model-ss3t_fod_{m}.nii.gz"
                if ours.read_bytes() != (self.reference / f"{name}_{m}.nii.gz").read_bytes():
                    raise SystemExit(f"{self.name}: {ours.name} differs from the single-process run's")
        return seconds, (seconds - makespan([task[s] for s in self.order], self.workers)) / N_SERIES


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--repeats", type=int, default=3, help="rounds of the four runs (default: 3)")
    repeats = max(1, p.parse_args().repeats)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        dwis = make_dataset(root)
        singles = [Single(root, dwis, n) for n in (1, 2)]
        runs = [*singles, *(Batch(root, dwis, w, t, singles[1].out) for w, t in ((2, 1), (1, 2)))]
        singles[1].run()  # the reference maps for the first check, and a warm file cache
        print(f"{N_SERIES} single-shell phantom series {SHAPE}, job ss3t-full (NIfTI maps, no export); "
              f"{repeats} round(s) of the four runs, each round in another order, medians compared")
        times = {r.name: [] for r in runs}
        overheads = {r.name: [] for r in runs}
        for k in range(repeats):
            for r in runs[k % len(runs):] + runs[: k % len(runs)]:
                seconds, overhead = r.run()
                times[r.name].append(seconds)
                if overhead is not None:
                    overheads[r.name].append(overhead)
                print(f"  round {k + 1}: {r.name:40s} {seconds:7.2f} s", flush=True)
        median = {name: statistics.median(v) for name, v in times.items()}
        best = min(median[r.name] for r in singles)
        print(f"\n| run | median time | all times | best single-process / batch | engine overhead per series |")
        print("|---|---|---|---|---|")
        for r in runs:
            cells = [f"{median[r.name]:.2f} s", " ".join(f"{t:.2f}" for t in times[r.name])]
            if overheads[r.name]:
                cells += [f"{best / median[r.name]:.3f}x", f"{statistics.median(overheads[r.name]):.3f} s"]
            else:
                cells += ["", ""]
            print(f"| {r.name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one-process"]:
        sequential([pathlib.Path(p) for p in sys.argv[4:]], pathlib.Path(sys.argv[3]), int(sys.argv[2]))
    else:
        main()

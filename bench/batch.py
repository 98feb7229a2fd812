"""A cohort on Dask: eight phantom series through the ss3t-full job, first by one process running
`vistrel.ss3t_pipeline` on them one after the other (one thread, then two), then by `vistrel-batch`
with 2 workers x 1 thread and 1 worker x 2 threads. Both sides are timed as commands, from their start
to their exit (interpreter, imports and, for the batch, its cluster included). The engine's overhead
per series is the batch wall time less the busiest worker's task time, divided by the number of
series. Target: the batch run no slower than the best single-process run, the overhead under 0.5 s
per series."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import timed  # noqa: E402

N_SERIES = 8
SHAPE = (24, 24, 16)
BIN = pathlib.Path(sys.executable).parent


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


def sequential(dwis, out: pathlib.Path, n_threads: int) -> None:
    """The single-process run, in the process `python batch.py --one-process N_THREADS OUT DWI...`."""
    from vistrel import ss3t_pipeline

    for dwi in dwis:
        base = str(dwi)[: -len("_dwi.nii.gz")]
        ss3t_pipeline(str(dwi), str(out / f"{dwi.name[:-len('_dwi.nii.gz')]}.zvf"), fslgrad=(base + "_dwi.bvec",
                      base + "_dwi.bval"), export=False, overwrite=True, n_threads=n_threads)


def batch(bids: pathlib.Path, out: pathlib.Path, workers: int, threads: int):
    seconds, _ = timed(lambda: subprocess.run(
        [BIN / "vistrel-batch", bids, "ss3t-full", "--output-dir", out, "--workers", str(workers),
         "--threads-per-worker", str(threads), "--overwrite", "--quiet", "--option", "export=False"],
        check=True, stdout=subprocess.DEVNULL))
    lines = (out / "batch.tsv").read_text().splitlines()[1:]
    tasks = sorted((float(line.split("\t")[2]) for line in lines), reverse=True)
    busiest = [0.0] * workers  # task times spread as the longest-first greedy split would
    for t in tasks:
        busiest[busiest.index(min(busiest))] += t
    return seconds, (seconds - max(busiest)) / N_SERIES


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        dwis = make_dataset(root)
        print(f"{N_SERIES} single-shell phantom series {SHAPE}, job ss3t-full (NIfTI maps, no export)")
        single = {}
        for n in (1, 2):
            out = root / f"seq{n}"
            out.mkdir()
            single[n], _ = timed(lambda: subprocess.run([sys.executable, __file__, "--one-process", str(n), out, *dwis],
                                                        check=True))
            print(f"  one process, series one after the other, {n} thread(s): {single[n]:8.2f} s")
        best = min(single.values())
        for workers, threads in ((2, 1), (1, 2)):
            secs, overhead = batch(root / "bids", root / f"batch{workers}x{threads}", workers, threads)
            print(f"  vistrel-batch {workers} worker(s) x {threads} thread(s):            {secs:8.2f} s  "
                  f"(best single-process / batch {best / secs:.2f}x; engine overhead {overhead:.2f} s per series)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one-process"]:
        sequential([pathlib.Path(p) for p in sys.argv[4:]], pathlib.Path(sys.argv[3]), int(sys.argv[2]))
    else:
        main()

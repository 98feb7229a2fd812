"""What every console script shares: the input and job options, progress lines, and the mapping of
failures to one line on standard error with exit status 2 (130 after Ctrl-C)."""

from __future__ import annotations

import argparse
import os
import sys
import time

from vistrel.io import B0_THRESHOLD, InputError, load_dwi

EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130


class Progress:
    """Per-step lines on standard error: the step when it starts and its elapsed time when it ends."""

    def __init__(self, prog: str, quiet: bool):
        self.prog, self.quiet = prog, quiet

    def log(self, text: str) -> None:
        if not self.quiet:
            sys.stderr.write(f"{self.prog}: {text}\n")
            sys.stderr.flush()

    def step(self, title: str, fn, announce: bool = True):
        """Runs `fn`; `announce` adds a line when it starts (for the steps that take long). Ctrl-C
        cancels a running module call, which raises KeyboardInterrupt and leaves no partial file."""
        if announce:
            self.log(f"{title} ...")
        t = time.perf_counter()
        out = fn()
        self.log(f"{title}: done in {time.perf_counter() - t:.2f} s")
        return out


class QuietProgress(Progress):
    def __init__(self):
        super().__init__("", True)


def _whole(minimum: int):
    """An argparse type: a whole number of at least `minimum`."""
    def convert(text: str) -> int:
        try:
            n = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if n < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {n}")
        return n
    return convert


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None


positive_int, count, number = _whole(1), _whole(0), _number
ArgumentTypeError = argparse.ArgumentTypeError


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """A bad option is one line too (argparse would print the whole usage first)."""
        self.exit(EXIT_BAD_INPUT, f"{self.prog}: {message} (see --help)\n")


def parser(prog: str, description: str) -> argparse.ArgumentParser:
    return _Parser(prog=prog, description=description, formatter_class=argparse.RawDescriptionHelpFormatter)


def add_input_options(p: argparse.ArgumentParser, *, mask: bool = True) -> None:
    """DWI positional plus the gradient table and mask options every job on a DWI accepts."""
    p.add_argument("dwi", metavar="DWI", help="4-D diffusion-weighted series (.nii or .nii.gz, any orientation)")
    g = p.add_argument_group("gradient table (one of)")
    table = g.add_mutually_exclusive_group(required=True)
    table.add_argument("--fslgrad", nargs=2, metavar=("BVECS", "BVALS"),
                       help="FSL bvecs and bvals files (vectors in the image axes, as FSL and MRtrix3 read them)")
    table.add_argument("--grad", metavar="FILE",
                       help="MRtrix-style table: one row 'x y z b' per volume, directions in world (scanner) "
                            "coordinates")
    if mask:
        p.add_argument("--mask", metavar="MASK",
                       help="brain mask on the DWI grid (default: mean b=0 signal above 1%% of its maximum)")
    p.add_argument("--b0-threshold", type=number, default=B0_THRESHOLD, metavar="B",
                   help=f"largest b-value (s/mm^2) that counts as b=0 (default: {B0_THRESHOLD:g})")


def add_job_options(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("every job")
    g.add_argument("--nthreads", type=positive_int, metavar="N",
                   help="worker threads (default: all cores; more than the machine has are not used); "
                        "results are identical for any number")
    g.add_argument("--overwrite", action="store_true", help="replace outputs that exist (refused otherwise)")
    g.add_argument("--quiet", action="store_true", help="print nothing but errors")


def threads(args) -> int | None:
    if args.nthreads is None:
        return None
    return min(args.nthreads, os.cpu_count() or 1)


def read_dwi(progress: Progress, path, **options):
    """`load_dwi` as a job step, with a line on what was read."""
    d = progress.step("reading the DWI", lambda: load_dwi(path, **options), announce=False)
    progress.log(f"{d.data.shape[3]} volumes, {int(d.mask.sum())} voxels in the mask ({d.mask_source})")
    return d


def run(prog: str, argp: argparse.ArgumentParser, argv, job) -> int:
    """Parses `argv`, calls `job(args, progress)` and maps failures to exit statuses. The job returns
    the exit status (None for 0) and prints its own summary."""
    args = argp.parse_args(argv)  # exits with status 2 on bad options, as argparse does
    progress = Progress(prog, getattr(args, "quiet", False))
    try:
        status = job(args, progress)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except (InputError, ValueError, TypeError, OverflowError, OSError, MemoryError) as e:
        sys.stderr.write(f"{prog}: {_message(e)}\n")
        return EXIT_BAD_INPUT
    return 0 if status is None else status


def _message(e: BaseException) -> str:
    if isinstance(e, OSError) and e.filename is not None and e.strerror:
        return f"{e.filename}: {e.strerror}"
    text = " ".join(str(e).split())  # one line, whatever the source
    return text or type(e).__name__


def summary(args, text: str) -> None:
    if not args.quiet:
        print(text, flush=True)


def entry(main):
    """Wraps a `main(argv) -> status` as a console-script entry point that never shows a traceback
    after Ctrl-C, even when it arrives during start-up or argument parsing."""
    def console_script() -> None:
        try:
            status = main(sys.argv[1:])
        except KeyboardInterrupt:
            status = EXIT_INTERRUPTED
        sys.exit(status)
    return console_script

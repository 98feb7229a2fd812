"""vistrel-gradcheck: is the gradient table as given the most coherent of the 24 axis permutations and
flips? RESTORE fit, then the fixel-coherence check of its principal directions."""

from __future__ import annotations

import json

from vistrel import cli, native
from vistrel.io import B0_THRESHOLD, check_outputs, save_text
from vistrel.qc import coherence

PROG = "vistrel-gradcheck"
EXIT_NOT_BEST = 3


def gradcheck_pipeline(dwi, *, fslgrad=None, grad=None, mask=None, b0_threshold=B0_THRESHOLD, report=None,
                       overwrite=False, n_threads=None, progress=None) -> dict:
    """Runs the check and returns the `qc_fixel_coherence` dict (written as JSON to `report` when
    given). Its "gradient_table" entry holds the verdict: "current_is_best" and the "best" label."""
    progress = progress or cli.QuietProgress()
    native.require("qc_fixel_coherence", f"{PROG}")
    if report is not None:
        check_outputs([report], overwrite)
    d = cli.read_dwi(progress, dwi, fslgrad=fslgrad, grad=grad, mask=mask, b0_threshold=b0_threshold)
    result = coherence(d, n_threads, progress)
    if report is not None:
        save_text(report, json.dumps(result, indent=2) + "\n")
    return result


def verdict(result) -> str:
    g = result["gradient_table"]
    lengths = (f"fibre chains {_mm(g['current_chain_length_mm'])} as given, "
               f"{_mm(g['best_chain_length_mm'])} with the best")
    if g["current_is_best"]:
        return f"gradient table OK: the table as given is the most coherent convention ({lengths})"
    ratio = result["gradient_table_ratio"]
    times = f"{ratio:.2f} times longer fibre chains" if ratio is not None else "longer fibre chains"
    return (f"gradient table SUSPECT: convention {g['best']} (axes of the RAS-reoriented grid) gives {times} than "
            f"the table as given ({lengths}); check the bvecs orientation")


def _mm(v) -> str:
    return "n/a" if v is None else f"{v:.1f} mm"


def main(argv=None) -> int:
    p = cli.parser(PROG, "Check the axis convention of a DWI's gradient table: fit RESTORE tensors, link their "
                         "principal\ndirections into fibre chains, and compare the chains of the table as given "
                         "with those of the\n24 axis permutations and flips. Prints the verdict and the best "
                         "convention (a label such as\n012fx: axes in the order 0, 1, 2 with x negated).\n\n"
                         "exit status: 0 when the table as given is the best, 3 when another convention is "
                         "better,\n2 on bad input.")
    cli.add_input_options(p)
    p.add_argument("--report", metavar="FILE.json", help="also write the full coherence report as JSON")
    cli.add_job_options(p)

    def job(args, progress):
        result = gradcheck_pipeline(args.dwi, fslgrad=args.fslgrad, grad=args.grad, mask=args.mask,
                                    b0_threshold=args.b0_threshold, report=args.report, overwrite=args.overwrite,
                                    n_threads=cli.threads(args), progress=progress)
        cli.summary(args, verdict(result))
        return 0 if result["gradient_table"]["current_is_best"] else EXIT_NOT_BEST

    return cli.run(PROG, p, argv, job)


console = cli.entry(main)

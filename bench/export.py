"""Exports: shore_export of the multi-shell phantom's fit (peaks and microstructure on) to a ZVF directory
and archive, against dipy's own peak_directions over the same SH sampled on the same 321-vertex odf8
hemisphere (relative threshold 0.5, separation 25 degrees); ss3t_export of the single-shell phantom's fit.
Each export also runs once in a fresh process to report its peak memory next to the input and output sizes."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from common import ensure_pip, report, timed  # noqa: E402
from ss3t import phantom_responses  # noqa: E402
from test_exports import hemisphere  # noqa: E402
from test_ss3t import tournier_basis  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (40, 40, 27)


def tree_size(path: pathlib.Path) -> int:
    return path.stat().st_size if path.is_file() else sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def status_bytes(key: str) -> int:
    """VmRSS (now) or VmHWM (the peak of this process image; unlike ru_maxrss it does not inherit the
    parent's peak across fork and exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def child(kind: str, inputs: str, out: str):
    """Runs one export in this fresh process and prints its memory figures as JSON."""
    base = status_bytes("VmRSS")
    z = np.load(inputs)
    arrays = {k: z[k] for k in z.files}
    if kind == "shore":
        n_in = arrays["coefficients"].nbytes
        _vistrel.shore_export(out, arrays["coefficients"], arrays["affine"], 6, 700.0, format="zvf-directory")
    else:
        n_in = sum(arrays[k].nbytes for k in ("wm", "gm", "csf"))
        pairs = [(arrays[f"{t}_coeffs"], int(arrays[f"{t}_lmax"])) for t in ("wm", "gm", "csf")]
        _vistrel.ss3t_export(out, arrays["affine"], arrays["mask"], arrays["wm"], arrays["gm"], arrays["csf"], 8,
                             *pairs, format="zvf-directory")
    peak = status_bytes("VmHWM")
    print(json.dumps({"peak": peak - base, "input": n_in, "output": tree_size(pathlib.Path(out))}))


def memory(kind: str, tmp: pathlib.Path, **arrays):
    np.savez(tmp / f"{kind}.npz", **arrays)
    out = tmp / f"{kind}_mem"
    r = subprocess.run([sys.executable, __file__, "--child", kind, str(tmp / f"{kind}.npz"), str(out)],
                       capture_output=True, text=True, check=True)
    m = json.loads(r.stdout)
    mb = 1 << 20
    budget = 2 * m["input"] + m["output"]
    print(f"  peak memory of {kind}_export to a directory: {m['peak'] / mb:.1f} MB above the process before loading; "
          f"input {m['input'] / mb:.1f} MB, written {m['output'] / mb:.1f} MB; "
          f"budget 2 x input + written = {budget / mb:.1f} MB ({'within' if m['peak'] < budget else 'OVER'})")


def main():
    threads = os.cpu_count() or 1
    p = make_phantom("multi_shell", shape=SHAPE, noise_sigma=20.0, seed=1)
    coeffs = _vistrel.shore_fit(p.data, p.bvals, p.bvecs, p.mask, regularization="l2")["coefficients"]
    n_vox = int(p.mask.sum())
    print(f"phantom multi_shell {SHAPE}: {n_vox} masked voxels, SHORE radial order 6 (K={coeffs.shape[3]}), "
          f"lmax 6, {threads} threads")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)

        def export(name, **kw):
            return lambda: _vistrel.shore_export(str(tmp / name), coeffs, p.affine, 6, 700.0, overwrite=True, **kw)

        t_dir, _ = timed(export("d", format="zvf-directory"), repeat=3)
        t_zip, _ = timed(export("a.zvf"), repeat=3)
        t_one, _ = timed(export("d1", format="zvf-directory", n_threads=1), repeat=2)
        n_peaks = json.loads((tmp / "d" / "header.json").read_text())["NB_PEAKS"]

        dipy_peaks = ensure_pip("dipy.direction.peaks", "dipy")
        from dipy.core.sphere import HemiSphere

        hemi = HemiSphere(xyz=hemisphere())
        sh = _vistrel.shore_odf_sh(coeffs, 6, 700.0, 6, p.mask)[p.mask]
        odfs = np.maximum(sh @ tournier_basis(hemisphere(), 6).T, 0)

        def dipy_all():
            return sum(len(dipy_peaks.peak_directions(o, hemi, relative_peak_threshold=0.5,
                                                      min_separation_angle=25)[0]) for o in odfs)

        t_dipy, dipy_n = timed(dipy_all)
        report(f"shore_export, {n_vox} voxels ({n_peaks} peaks; dipy {dipy_n}); ratios: dipy / ours",
               [(f"vistrel shore_export directory, {threads} threads", t_dir),
                ("vistrel shore_export archive (.zvf)", t_zip),
                ("vistrel shore_export directory, 1 thread", t_one),
                ("dipy peak_directions alone (1 thread)", t_dipy)])
        print(f"  dipy peak extraction / whole export to a directory = {t_dipy / t_dir:.1f}x (target >= 5x); "
              f"per thread {t_dipy / t_one:.1f}x")
        memory("shore", tmp, coefficients=coeffs, affine=p.affine)

        s = make_phantom("single_shell", shape=SHAPE, noise_sigma=20.0, seed=1)
        resp = phantom_responses(s)
        fit = _vistrel.ss3t_fit(s.data, s.bvals, s.bvecs, s.mask, resp["wm"], resp["gm"], resp["csf"])
        t_mt, _ = timed(lambda: _vistrel.ss3t_export(str(tmp / "mt"), s.affine, s.mask, fit["wm"], fit["gm"],
                                                     fit["csf"], fit["lmax_wm"], resp["wm"], resp["gm"], resp["csf"],
                                                     format="zvf-directory", overwrite=True), repeat=3)
        n_mt = json.loads((tmp / "mt" / "header.json").read_text())["NB_PEAKS"]
        print(f"ss3t_export, {int(s.mask.sum())} voxels, lmax 8 ({n_mt} peaks): {t_mt:.3f} s")
        memory("ss3t", tmp, affine=s.affine, mask=s.mask, wm=fit["wm"], gm=fit["gm"], csf=fit["csf"],
               **{f"{t}_coeffs": resp[t][0] for t in ("wm", "gm", "csf")},
               **{f"{t}_lmax": resp[t][1] for t in ("wm", "gm", "csf")})


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
    else:
        main()

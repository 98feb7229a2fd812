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
from common import ensure_mrtrix, ensure_pip, report, timed  # noqa: E402
from ss3t import phantom_responses  # noqa: E402
from test_exports import hemisphere  # noqa: E402
from test_ss3t import tournier_basis  # noqa: E402

import _vistrel  # noqa: E402
from vistrel.phantom import make_phantom  # noqa: E402

SHAPE = (40, 40, 27)
PAM_RUNS = 15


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


def formats(tmp: pathlib.Path, coeffs, affine, threads: int):
    """Every output format of one SHORE dataset (microstructure off), against the peers."""

    def export(name, **kw):
        return lambda: _vistrel.shore_export(str(tmp / name), coeffs, affine, 6, 700.0, overwrite=True,
                                             microstructure=False, **kw)

    t = {name: timed(export(name, **kw), repeat=5)[0] for name, kw in (
        ("f.zvf", {}), ("f.mif", {}), ("f.nii", {}), ("f_fixels", {"format": "mrtrix-fixel-dir"}),
        ("f.fz", {}), ("f.fib.gz", {}), ("f.pam5", {}))}
    size = {name: tree_size(tmp / name) / (1 << 20) for name in t}
    base = t["f.mif"]
    print(f"every format, microstructure off, {threads} threads (best of 5; 'adds' = over the .mif export)")
    for name, secs in t.items():
        print(f"  {name:<10} {size[name]:7.1f} MB  export {secs:.3f} s  adds {secs - base:+.3f} s  "
              f"export / ZVF archive export {secs / t['f.zvf']:.2f}x")

    if ensure_mrtrix():
        t_conv, _ = timed(lambda: subprocess.run(["mrconvert", str(tmp / "f.mif"), str(tmp / "conv.nii"), "-force",
                                                  "-quiet"], check=True), repeat=3)
        # The SH image alone: without peaks and maps the export is the SH projection plus the write, an upper
        # bound of the writer's time.
        sh_only = dict(peaks=False, anisotropic_power=False, global_normalize=False)
        t_mif, _ = timed(export("s.mif", **sh_only), repeat=5)
        t_nii, _ = timed(export("s.nii", **sh_only), repeat=5)
        report("MRtrix3 SH image: our whole export without peaks (projection + write) vs mrconvert copying our MIF "
               "to NIfTI (the same bytes); ratio peer / ours",
               [("vistrel shore_export .mif, no peaks", t_mif), ("vistrel shore_export .nii, no peaks", t_nii),
                ("mrconvert .mif -> .nii", t_conv)])
        print(f"  whole exports with peaks: .mif {t['f.mif']:.3f} s, fixel directory {t['f_fixels']:.3f} s, "
              f"ZVF archive {t['f.zvf']:.3f} s")
        print(f"  target: MRtrix write no slower than mrconvert: <= {t_mif:.3f} s vs {t_conv:.3f} s "
              f"({'holds' if t_mif <= t_conv else 'MISSED'})")
    else:
        print("  MRtrix3 is not installed: no mrconvert comparison")

    ensure_pip("dipy.io.peaks", "dipy")
    import h5py
    from dipy.core.sphere import Sphere
    from dipy.direction.peaks import PeaksAndMetrics
    from dipy.io.peaks import save_pam

    with h5py.File(tmp / "f.pam5", "r") as f:
        arrays = {k: f["pam"][k][()] for k in f["pam"]}
    pam = PeaksAndMetrics()
    pam.affine = arrays["affine"]
    pam.sphere = Sphere(xyz=arrays["sphere_vertices"].astype(np.float64))
    for key in ("peak_dirs", "peak_values", "peak_indices", "shm_coeff", "qa", "gfa", "odf"):
        if key in arrays:
            setattr(pam, key, arrays[key])
    pam.B, pam.total_weight, pam.ang_thr = None, float(arrays["total_weight"][0]), float(arrays["ang_thr"][0])
    t_dipy, _ = timed(lambda: save_pam(str(tmp / "dipy.pam5"), pam), repeat=3)
    report("dipy PAM5 and DSI Studio: our whole export vs dipy save_pam of the same dense arrays; ratio peer / ours",
           [("vistrel shore_export .pam5", t["f.pam5"]), ("vistrel shore_export .fz", t["f.fz"]),
            ("vistrel shore_export .fib.gz", t["f.fib.gz"]), ("dipy save_pam", t_dipy)])
    # The writer's share is a difference of two whole exports, so it is measured as medians of interleaved
    # runs (a shared machine makes single bests drift by more than the writer costs).
    runs = {"f.mif": [], "f.pam5": [], "dipy": []}
    for _ in range(PAM_RUNS):
        runs["f.mif"].append(timed(export("f.mif"))[0])
        runs["f.pam5"].append(timed(export("f.pam5"))[0])
        runs["dipy"].append(timed(lambda: save_pam(str(tmp / "dipy.pam5"), pam))[0])
    med = {name: float(np.median(v)) for name, v in runs.items()}
    w = med["f.pam5"] - med["f.mif"]
    print(f"  target: .pam5 write no slower than save_pam (medians of {PAM_RUNS} interleaved runs): the .pam5 writer "
          f"adds {w:.3f} s over the .mif export vs save_pam {med['dipy']:.3f} s "
          f"({'holds' if w <= med['dipy'] else 'MISSED'}); whole export {med['f.pam5']:.3f} s "
          f"({'holds' if med['f.pam5'] <= med['dipy'] else 'missed'} with the computation included)")
    print(f"  target: .fz within 2x of our ZVF archive: whole exports {t['f.fz'] / t['f.zvf']:.2f}x, "
          f"writers over the .mif export {(t['f.fz'] - base) / max(t['f.zvf'] - base, 1e-9):.2f}x "
          f"({'holds' if t['f.fz'] <= 2 * t['f.zvf'] else 'MISSED'})")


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
        formats(tmp, coeffs, p.affine, threads)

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

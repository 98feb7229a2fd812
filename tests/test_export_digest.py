"""The exact bytes of a noisy phantom's shore_export and ss3t_export, pinned by SHA-256 digests: the
peak stage (sampling, peak finding and refinement, FMLS dispersion) and the writers are tuned for
speed, and a tuning must not move a single bit. A deliberate change of the output refreshes the
digests (print `digest(...)` of the new export). The inputs (phantom and fits) are pinned as well,
so a change there shows as such and not as a changed export."""
import hashlib
from pathlib import Path

import pytest

import _vistrel
from test_ss3t import responses
from vistrel.phantom import make_phantom

SHAPE = (16, 16, 10)
SHORE = "4dbeea826b2b586eb3d1edf6cf965910dbc4e5fe9b1d99c7781bde2cd30db29b"
SS3T = "899a1c0a280de4e9d5e6f62260ceffe215a6937cf50f7646d7d06a31cc458b45"
INPUTS = "520574d858dec51b32d948e83e1c2db281e3469ba0ba79a9c1770dba5e743d96"


def digest(path):
    """SHA-256 over the relative names and contents of every file of a ZVF directory, in name order."""
    path, h = Path(path), hashlib.sha256()
    for p in sorted(q for q in path.rglob("*") if q.is_file()):
        h.update(str(p.relative_to(path)).encode())
        h.update(p.read_bytes())
    return h.hexdigest()


@pytest.mark.parametrize("n_threads", [1, 2])
def test_export_bytes_are_pinned(tmp_path, n_threads):
    p = make_phantom("multi_shell", shape=SHAPE, noise_sigma=20.0, seed=3)
    coeffs = _vistrel.shore_fit(p.data, p.bvals, p.bvecs, p.mask, regularization="l2")["coefficients"]
    _vistrel.shore_export(str(tmp_path / "shore"), coeffs, p.affine, 6, 700.0, format="zvf-directory",
                          n_threads=n_threads)
    s = make_phantom("single_shell", shape=SHAPE, noise_sigma=20.0, seed=3)
    wm, gm, csf = responses(s)
    fit = _vistrel.ss3t_fit(s.data, s.bvals, s.bvecs, s.mask, wm, gm, csf)
    _vistrel.ss3t_export(str(tmp_path / "ss3t"), s.affine, s.mask, fit["wm"], fit["gm"], fit["csf"],
                         fit["lmax_wm"], wm, gm, csf, format="zvf-directory")
    inputs = hashlib.sha256(b"".join(a.tobytes() for a in (coeffs, fit["wm"], fit["gm"], fit["csf"]))).hexdigest()
    assert inputs == INPUTS, "the phantom or the fits changed: refresh INPUTS, and the export digests with it"
    assert (digest(tmp_path / "shore"), digest(tmp_path / "ss3t")) == (SHORE, SS3T)

"""Deterministic synthetic diffusion-weighted series with known ground truth.

The phantom is an ellipsoidal "brain" on a regular grid: a cortex-like grey-matter rim, a
CSF-filled ventricle in the middle and white matter in between. The white matter holds three
single-fibre regions (fibres along x, y and z) and a region where the x and y populations cross
at 90 degrees. Signals follow simple compartment models:

- white matter: an axially symmetric tensor per fibre (AD 1.7e-3, RD 0.3e-3 mm^2/s);
- grey matter: isotropic, D = 0.8e-3 mm^2/s;
- CSF: isotropic, D = 3.0e-3 mm^2/s;

with tissue-specific b=0 signals. Optional Rician noise is drawn from a seeded generator, so
the same arguments always give the same arrays.

With `white_matter="tracts"` the white matter is instead a set of straight bundles about two
voxels thick along oblique lattice diagonals, embedded in grey matter: every axis permutation or
sign flip of the fibre directions turns some bundle across its own course, which is what a check
of the gradient table's axis convention needs.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

WM_AD = 1.7e-3
WM_RD = 0.3e-3
GM_D = 0.8e-3
CSF_D = 3.0e-3
S0 = {"wm": 1000.0, "gm": 1300.0, "csf": 2600.0}

# Region labels of `Phantom.region`.
BACKGROUND, CSF, GM, WM_SINGLE, WM_CROSSING = 0, 1, 2, 3, 4


@dataclass
class Phantom:
    data: np.ndarray  # float32 (X, Y, Z, N)
    bvals: np.ndarray  # float64 (N,)
    bvecs: np.ndarray  # float64 (N, 3), unit vectors, zero for b=0
    mask: np.ndarray  # bool (X, Y, Z)
    affine: np.ndarray  # float64 (4, 4), RAS
    region: np.ndarray  # int8 (X, Y, Z), see the labels above
    wm_fraction: np.ndarray  # float32 (X, Y, Z)
    gm_fraction: np.ndarray
    csf_fraction: np.ndarray
    fibre_dirs: np.ndarray  # float64 (X, Y, Z, 2, 3); unused slots are zero
    n_fibres: np.ndarray  # uint8 (X, Y, Z)
    shell_bvals: np.ndarray  # float64: 0 followed by the shells' b-values
    responses: dict = field(default_factory=dict)  # "wm", "gm", "csf": (n_shells, n_coeffs) float64
    noise_sigma: float = 0.0


def hemisphere_directions(n: int, twist: float = 0.0) -> np.ndarray:
    """n near-uniform unit vectors on the upper hemisphere (a Fibonacci spiral)."""
    i = np.arange(n) + 0.5
    z = 1.0 - i / n  # (0, 1]
    r = np.sqrt(1.0 - z * z)
    phi = i * np.pi * (3.0 - np.sqrt(5.0)) + twist
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)


def gradient_scheme(shells, n_dirs, n_b0: int = 6):
    """b-values and b-vectors: n_b0 b=0 volumes spread through the series, then the shells'
    directions interleaved in acquisition order."""
    bvals, bvecs = [], []
    for s, (b, n) in enumerate(zip(shells, n_dirs)):
        bvals += [float(b)] * n
        bvecs.append(hemisphere_directions(n, twist=0.7 * s))
    bvals = np.array(bvals)
    bvecs = np.concatenate(bvecs) if bvecs else np.zeros((0, 3))
    order = np.argsort(np.tile(np.arange(max(n_dirs)), len(shells))[: len(bvals)], kind="stable")
    bvals, bvecs = bvals[order], bvecs[order]
    n = len(bvals) + n_b0
    b0_pos = set(np.linspace(0, n - 1, n_b0).round().astype(int).tolist()) if n_b0 else set()
    out_b, out_g, k = np.zeros(n), np.zeros((n, 3)), 0
    for p in range(n):
        if p in b0_pos:
            continue
        out_b[p], out_g[p] = bvals[k], bvecs[k]
        k += 1
    return out_b, out_g


def _tensor_signal(b, g, u):
    """Axially symmetric WM signal (unit S0) for b-values b (N,), directions g (N, 3) and fibre
    directions u (..., 3)."""
    cos2 = (u @ g.T) ** 2
    return np.exp(-b * (WM_RD + (WM_AD - WM_RD) * cos2))


def zonal_response(b: float, lmax: int = 8) -> np.ndarray:
    """Zonal SH coefficients (l = 0, 2, ..., lmax; orthonormal basis) of a pure single-fibre WM
    voxel along z at b-value b, by Gauss-Legendre quadrature."""
    if b == 0:
        # An unweighted volume is isotropic: exact zeros beyond l = 0 (quadrature would leave ~1e-11).
        out = np.zeros(lmax // 2 + 1)
        out[0] = S0["wm"] * np.sqrt(4 * np.pi)
        return out
    mu, w = np.polynomial.legendre.leggauss(64)
    signal = S0["wm"] * np.exp(-b * (WM_RD + (WM_AD - WM_RD) * mu * mu))
    out = []
    for l in range(0, lmax + 1, 2):
        pl = np.polynomial.legendre.Legendre.basis(l)(mu)
        ylm = np.sqrt((2 * l + 1) / (4 * np.pi)) * pl
        out.append(2 * np.pi * np.sum(w * signal * ylm))
    return np.array(out)


# Bundles of the "tracts" geometry: direction (in voxel axes) and an offset of the bundle's
# axis from the grid centre, in units of the half-widths of the grid.
TRACTS = (((1.0, 1.0, 0.0), (0.0, 0.0, -0.3)),
          ((1.0, 0.0, 1.0), (0.0, 0.45, 0.0)),
          ((0.0, 1.0, -1.0), (-0.45, 0.0, 0.0)),
          ((1.0, -1.0, 1.0), (0.0, -0.45, 0.25)),
          ((-1.0, 1.0, 1.0), (0.0, 0.0, 0.45)))
TRACT_RADIUS = 1.8  # voxels


def _tract_fibres(shape, c, ii, jj, kk):
    """(bundle mask, unit direction per voxel) of the "tracts" geometry; the first bundle wins
    where two overlap."""
    half = np.array(shape, dtype=float) / 2
    inside = np.zeros(shape, dtype=bool)
    dirs = np.zeros(shape + (3,))
    pos = np.stack([ii, jj, kk], axis=-1)
    for d, off in TRACTS:
        u = np.array(d) / np.linalg.norm(d)
        rel = pos - (c + np.array(off) * half)
        dist = np.linalg.norm(rel - (rel @ u)[..., None] * u, axis=-1)
        sel = (dist <= TRACT_RADIUS) & ~inside
        dirs[sel] = u
        inside |= sel
    return inside, dirs


def make_phantom(kind: str = "multi_shell", shape=(24, 24, 16), noise_sigma: float = 0.0, seed: int = 0,
                 voxel_size: float = 2.0, lmax: int = 8, white_matter: str = "quadrants") -> Phantom:
    """Build the phantom.

    kind: "multi_shell" (6 b=0 plus 32 directions at each of b = 1000, 2000, 3000 s/mm^2) or
    "single_shell" (6 b=0 plus 60 directions at b = 1000 s/mm^2).
    noise_sigma: standard deviation of the Rician noise (0 for noise-free data).
    white_matter: "quadrants" (single fibres along x, y, z and an x/y crossing) or "tracts"
    (oblique single-fibre bundles in grey matter, see TRACTS).
    """
    if white_matter not in ("quadrants", "tracts"):
        raise ValueError(f"unknown white matter geometry {white_matter!r}")
    if kind == "multi_shell":
        shells, n_dirs = [1000.0, 2000.0, 3000.0], [32, 32, 32]
    elif kind == "single_shell":
        shells, n_dirs = [1000.0], [60]
    else:
        raise ValueError(f"unknown phantom kind {kind!r}")
    bvals, bvecs = gradient_scheme(shells, n_dirs)

    nx, ny, nz = shape
    c = (np.array(shape, dtype=float) - 1) / 2
    ii, jj, kk = np.meshgrid(*(np.arange(s, dtype=float) for s in shape), indexing="ij")
    radius = np.sqrt(((ii - c[0]) / (nx / 2 - 0.5)) ** 2 + ((jj - c[1]) / (ny / 2 - 0.5)) ** 2
                     + ((kk - c[2]) / (nz / 2 - 0.5)) ** 2)
    mask = radius <= 1.0
    rim = 2.2 / min(shape) * 2  # about two voxels of cortex
    gm = mask & (radius > 1.0 - rim)
    csf = mask & (radius <= 0.28)
    wm = mask & ~gm & ~csf

    ex, ey, ez = np.eye(3)
    fibre_dirs = np.zeros(shape + (2, 3))
    n_fibres = np.zeros(shape, dtype=np.uint8)
    if white_matter == "tracts":
        bundles, dirs = _tract_fibres(shape, c, ii, jj, kk)
        wm &= bundles
        gm = mask & ~csf & ~wm
        fibre_dirs[wm, 0] = dirs[wm]
        n_fibres[wm] = 1
        region_cross = np.zeros(shape, dtype=bool)
    else:
        lower_x, lower_y = ii < c[0], jj < c[1]
        region_x = wm & lower_y & ~lower_x
        region_y = wm & lower_x & ~lower_y
        region_cross = wm & lower_x & lower_y
        region_z = wm & ~lower_x & ~lower_y
        for sel, dirs in ((region_x, [ex]), (region_y, [ey]), (region_z, [ez]), (region_cross, [ex, ey])):
            for f, d in enumerate(dirs):
                fibre_dirs[sel, f] = d
            n_fibres[sel] = len(dirs)

    region = np.zeros(shape, dtype=np.int8)
    region[csf], region[gm] = CSF, GM
    region[wm & (n_fibres == 1)], region[region_cross] = WM_SINGLE, WM_CROSSING

    wm_fraction = wm.astype(np.float32)
    gm_fraction = gm.astype(np.float32)
    csf_fraction = csf.astype(np.float32)

    data = np.zeros(shape + (len(bvals),))
    data[gm] = S0["gm"] * np.exp(-bvals * GM_D)
    data[csf] = S0["csf"] * np.exp(-bvals * CSF_D)
    for nf in (1, 2):
        sel = wm & (n_fibres == nf)
        dirs = fibre_dirs[sel][:, :nf]  # (V, nf, 3)
        data[sel] = S0["wm"] * _tensor_signal(bvals, bvecs, dirs).mean(axis=1)

    if noise_sigma > 0:
        rng = np.random.default_rng(seed)
        n1 = rng.normal(0.0, noise_sigma, data.shape)
        n2 = rng.normal(0.0, noise_sigma, data.shape)
        data = np.sqrt((data + n1) ** 2 + n2 ** 2) * mask[..., None]

    affine = np.diag([voxel_size, voxel_size, voxel_size, 1.0])
    affine[:3, 3] = -c * voxel_size

    shell_bvals = np.array([0.0] + shells)
    responses = {
        "wm": np.array([zonal_response(b, lmax) for b in shell_bvals]),
        "gm": np.array([[S0["gm"] * np.exp(-b * GM_D) * np.sqrt(4 * np.pi)] for b in shell_bvals]),
        "csf": np.array([[S0["csf"] * np.exp(-b * CSF_D) * np.sqrt(4 * np.pi)] for b in shell_bvals]),
    }
    return Phantom(data=data.astype(np.float32), bvals=bvals, bvecs=bvecs, mask=mask, affine=affine,
                   region=region, wm_fraction=wm_fraction, gm_fraction=gm_fraction, csf_fraction=csf_fraction,
                   fibre_dirs=fibre_dirs, n_fibres=n_fibres, shell_bvals=shell_bvals, responses=responses,
                   noise_sigma=float(noise_sigma))

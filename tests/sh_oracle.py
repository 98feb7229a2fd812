"""MRtrix3's real spherical-harmonic basis ("tournier07") evaluated from scipy's complex
harmonics (with the Condon-Shortley phase): an oracle independent of our SH code."""
import numpy as np
import scipy.special


def _complex_sh(l, m, polar, azimuth):
    if hasattr(scipy.special, "sph_harm_y"):
        return scipy.special.sph_harm_y(l, m, polar, azimuth)
    return scipy.special.sph_harm(m, l, azimuth, polar)


def tournier_basis(lmax, xyz):
    xyz = np.asarray(xyz, dtype=np.float64)
    polar = np.arccos(np.clip(xyz[:, 2] / np.linalg.norm(xyz, axis=1), -1, 1))
    azimuth = np.arctan2(xyz[:, 1], xyz[:, 0])
    cols = []
    for l in range(0, lmax + 1, 2):
        for m in range(-l, l + 1):
            y = _complex_sh(l, abs(m), polar, azimuth)
            cols.append(y.real if m == 0 else np.sqrt(2) * (y.imag if m < 0 else y.real))
    return np.stack(cols, axis=1)


def tournier_sh(coeffs, xyz):
    """Amplitudes (rows of coeffs) x (directions)."""
    k = coeffs.shape[-1]
    lmax = int(round((np.sqrt(8 * k + 1) - 3) / 2))
    assert (lmax + 1) * (lmax + 2) // 2 == k
    return np.asarray(coeffs, np.float64) @ tournier_basis(lmax, xyz).T

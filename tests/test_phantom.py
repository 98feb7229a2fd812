"""The phantom the demo, tests and benchmarks share: deterministic, with consistent ground truth."""

import numpy as np

from vistrel.phantom import BACKGROUND, CSF, GM, WM_CROSSING, WM_SINGLE, make_phantom, zonal_response


def test_deterministic_and_seeded():
    a = make_phantom("single_shell", shape=(10, 10, 6), noise_sigma=10.0, seed=3)
    b = make_phantom("single_shell", shape=(10, 10, 6), noise_sigma=10.0, seed=3)
    c = make_phantom("single_shell", shape=(10, 10, 6), noise_sigma=10.0, seed=4)
    assert np.array_equal(a.data, b.data) and not np.array_equal(a.data, c.data)


def test_layout(multi_shell, single_shell):
    for ph, shells, n in ((multi_shell, [0, 1000, 2000, 3000], 102), (single_shell, [0, 1000], 66)):
        assert ph.data.dtype == np.float32 and ph.data.shape == ph.mask.shape + (n,)
        assert sorted(set(ph.bvals.tolist())) == shells
        dw = ph.bvals > 0
        np.testing.assert_allclose(np.linalg.norm(ph.bvecs[dw], axis=1), 1.0)
        assert not ph.bvecs[~dw].any()
        assert {BACKGROUND, CSF, GM, WM_SINGLE, WM_CROSSING} == set(np.unique(ph.region).tolist())
        assert np.array_equal(ph.mask, ph.region != BACKGROUND)
        assert not ph.data[~ph.mask].any()
        total = ph.wm_fraction + ph.gm_fraction + ph.csf_fraction
        assert np.array_equal(total[ph.mask], np.ones(ph.mask.sum()))


def test_response_matches_the_signal_of_a_pure_single_fibre_voxel(single_shell):
    ph = single_shell
    sel = (ph.region == WM_SINGLE) & (ph.n_fibres == 1)
    i, j, k = np.argwhere(sel)[0]
    dw = ph.bvals == 1000
    # l = 0 coefficient: sqrt(4 pi) times the spherical mean of the signal.
    mean = ph.data[i, j, k, dw].mean()
    np.testing.assert_allclose(ph.responses["wm"][1, 0] / np.sqrt(4 * np.pi), mean, rtol=0.02)
    # A fibre at b=0 is isotropic: only l = 0.
    assert not zonal_response(0.0)[1:].any()
    np.testing.assert_allclose(zonal_response(1e-12)[1:], 0.0, atol=1e-9)
    np.testing.assert_allclose(zonal_response(1e-12)[0], zonal_response(0.0)[0])
    gm = ph.data[ph.region == GM][:, dw].mean()
    np.testing.assert_allclose(ph.responses["gm"][1, 0] / np.sqrt(4 * np.pi), gm, rtol=1e-6)


def test_tract_geometry():
    import pytest

    from vistrel.phantom import TRACT_RADIUS, TRACTS, _tensor_signal

    ph = make_phantom("multi_shell", shape=(20, 20, 14), white_matter="tracts")
    assert set(np.unique(ph.region).tolist()) == {BACKGROUND, CSF, GM, WM_SINGLE}
    wm = ph.region == WM_SINGLE
    assert np.array_equal(wm, ph.n_fibres == 1) and np.array_equal(ph.wm_fraction > 0, wm)
    # Every bundle voxel lies within the radius of the axis of the bundle whose direction it carries.
    units = np.array([np.array(d) / np.linalg.norm(d) for d, _ in TRACTS])
    c, half = (np.array(ph.mask.shape) - 1) / 2, np.array(ph.mask.shape) / 2
    for pos in np.argwhere(wm):
        u = ph.fibre_dirs[tuple(pos)][0]
        t = int(np.argmax(np.abs(units @ u)))
        assert np.allclose(u, units[t])
        rel = pos - (c + np.array(TRACTS[t][1]) * half)
        assert np.linalg.norm(rel - (rel @ u) * u) <= TRACT_RADIUS
        assert np.allclose(ph.data[tuple(pos)], 1000.0 * _tensor_signal(ph.bvals, ph.bvecs, u[None])[0], rtol=1e-6)
    assert 0.1 < wm.sum() / ph.mask.sum() < 0.25 and all((np.abs(ph.fibre_dirs[wm][:, 0] @ units.T) > 0.999).any(0))
    with pytest.raises(ValueError, match="unknown white matter geometry"):
        make_phantom(white_matter="bundles")

"""DSI Studio .fib.gz and .fz files read without our code: gunzip, an independent MATLAB level-4
record parser and scipy.io.loadmat, checked against the ZVF datasets they were written from."""
import gzip
import io
import struct

import numpy as np
import pytest
import scipy.io

from cpp_fixtures import read_zvf_directory
from sh_oracle import tournier_sh

TYPES = {10: "<f4", 20: "<i4", 30: "<i2", 50: "u1"}
DIMS = (4, 3, 2)  # the fixel datasets' grid


def read_records(path):
    """[(name, type code, rows x cols array)] in file order."""
    raw = gzip.decompress(path.read_bytes())
    out, pos = [], 0
    while pos < len(raw):
        code, rows, cols, imag, namelen = struct.unpack_from("<5i", raw, pos)
        assert imag == 0
        pos += 20
        assert raw[pos + namelen - 1] == 0
        name = raw[pos:pos + namelen - 1].decode()
        pos += namelen
        dt = np.dtype(TYPES[code])
        data = np.frombuffer(raw, dt, rows * cols, pos).reshape((rows, cols), order="F")
        pos += rows * cols * dt.itemsize
        out.append((name, code, data))
    assert pos == len(raw)
    return out


def as_dict(records):
    return {name: data for name, _, data in records}


def output_index(i, j, k, las):
    """DSI Studio's voxel order for our RAS (x and y reversed) or LAS (y reversed) input grids."""
    x, y, _ = DIMS
    cx = i if las else x - 1 - i
    return cx + x * ((y - 1 - j) + y * k)


def fixel_table(zvf):
    """Per masked voxel (row-major): its input coordinates and its fixels sorted by amplitude."""
    amp, off = zvf["dpf"]["amplitude"], zvf["offsets"]
    out = []
    for v, ijk in enumerate(np.argwhere(zvf["mask"])):
        ids = np.arange(off[v], off[v + 1])
        ids = ids[np.argsort(-amp[ids], kind="stable")]
        out.append((tuple(ijk), ids))
    return out


@pytest.mark.parametrize("variant", ["ras", "las"])
@pytest.mark.parametrize("ext", [".fib.gz", ".fz"])
def test_records_names_types_and_shapes(dsipam_files, variant, ext):
    records = read_records(dsipam_files / f"dsi_{variant}{ext}")
    zvf = read_zvf_directory(dsipam_files / f"dsi_{variant}.zvfdir")
    nmask = int(zvf["mask"].sum())
    sparse = ext == ".fz"
    n = nmask if sparse else int(np.prod(DIMS))
    names = [r[0] for r in records]
    slots = [f"{p}{s}" for s in range(3) for p in ("fa", "index")]
    odf = ["odf0", "odf0.slope", "odf0.inter"] if sparse else ["z0", "odf0"]
    maps = [m + sfx for m in ("gfa", "md", "rd") for sfx in (("", ".slope", ".inter") if sparse else ("",))]
    head = ["dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask"] + slots
    assert names[:len(head)] == head
    # Each other DPF's slots in a row; the DPFs in either order.
    dpf = [[f"{d}{s}" for s in range(3)] for d in ("dispersion", "qa")]
    assert names[len(head):len(head) + 6] in (dpf[0] + dpf[1], dpf[1] + dpf[0])
    assert names[len(head) + 6:] == odf + maps

    shapes = {"dimension": (20, (1, 3)), "voxel_size": (10, (1, 3)), "trans": (10, (4, 4)),
              "odf_vertices": (10, (3, 642)), "odf_faces": (30, (3, 1280)), "mask": (50, (12, 2)),
              "z0": (10, (1, 1)), "odf0": (50 if sparse else 10, (321, nmask))}
    for name, code, data in records:
        if name.endswith((".slope", ".inter")):
            assert (code, data.shape) == (10, (1, 1)), name
        elif name in shapes:
            assert (code, data.shape) == shapes[name], name
        elif name in ("gfa", "md", "rd"):
            assert (code, data.shape) == ((50, (1, nmask)) if sparse else (10, (12, 2))), name
        else:
            assert (code, data.shape) == (30 if name.startswith("index") else 10, (1, n)), name

    # scipy's own MATLAB 4 reader sees the same records.
    mat = scipy.io.loadmat(io.BytesIO(gzip.decompress((dsipam_files / f"dsi_{variant}{ext}").read_bytes())))
    for name, _, data in records:
        np.testing.assert_array_equal(np.asarray(mat[name]).reshape(data.shape), data, err_msg=name)


@pytest.mark.parametrize("variant", ["ras", "las"])
@pytest.mark.parametrize("ext", [".fib.gz", ".fz"])
def test_grid_mask_and_fixel_slots(dsipam_files, variant, ext):
    las = variant == "las"
    rec = as_dict(read_records(dsipam_files / f"dsi_{variant}{ext}"))
    zvf = read_zvf_directory(dsipam_files / f"dsi_{variant}.zvfdir")
    table = fixel_table(zvf)

    np.testing.assert_array_equal(rec["dimension"], [DIMS])
    np.testing.assert_array_equal(rec["voxel_size"], [[2, 2, 2.5]])
    # "trans" maps DSI Studio's voxel coordinates to the same world points as ours.
    trans = rec["trans"].ravel(order="F").reshape(4, 4)
    for (i, j, k), _ in table:
        o = output_index(i, j, k, las)
        out = np.array([o % 4, o // 4 % 3, o // 12, 1.0])
        np.testing.assert_allclose(trans @ out, zvf["affine"] @ np.array([i, j, k, 1.0]), atol=1e-5)

    index_of = {ijk: output_index(*ijk, las) for ijk, _ in table}
    mask = rec["mask"].ravel(order="F")
    assert set(np.flatnonzero(mask)) == set(index_of.values())
    assert mask.sum() == len(table)

    # Per-voxel tables: the whole grid in .fib.gz, the mask voxels in ascending index in .fz.
    order = sorted(index_of.values())
    slot = {ijk: (order.index(o) if ext == ".fz" else o) for ijk, o in index_of.items()}
    verts = rec["odf_vertices"].T  # DSI Studio's (-x, -y, z)
    dirs = zvf["directions"] * np.array([-1, -1, 1], np.float32)
    disp, qa, amp = zvf["dpf"]["dispersion"], zvf["dpf"]["qa"], zvf["dpf"]["amplitude"]
    n = len(order) if ext == ".fz" else 24
    filled = np.zeros((3, n), bool)
    for ijk, ids in table:
        e = slot[ijk]
        for s in range(3):
            if s < len(ids):
                f = ids[s]
                filled[s, e] = True
                assert rec[f"fa{s}"][0, e] == amp[f]
                assert rec[f"index{s}"][0, e] == np.argmax(verts @ dirs[f])
                assert rec[f"dispersion{s}"][0, e] == disp[f]
                assert rec[f"qa{s}"][0, e] == qa[f]
    for s in range(3):
        for name in ("fa", "index", "dispersion", "qa"):
            assert not rec[f"{name}{s}"][0, ~filled[s]].any(), (name, s)

    # Voxel 2 holds amplitudes 0.3 then 0.5: written 0.5 first, its dispersion following.
    ijk, ids = table[2]
    assert list(amp[zvf["offsets"][2]:zvf["offsets"][3]]) == pytest.approx([0.3, 0.5])
    assert rec["fa0"][0, slot[ijk]] == np.float32(0.5) and rec["fa1"][0, slot[ijk]] == np.float32(0.3)
    assert rec["dispersion0"][0, slot[ijk]] == disp[zvf["offsets"][2] + 1]
    # Voxel 3's first fixel points exactly away from vertex 17: it selects vertex 17 + 321.
    ijk, ids = table[3]
    assert zvf["offsets"][3] in ids
    s = list(ids).index(zvf["offsets"][3])
    assert rec[f"index{s}"][0, slot[ijk]] == 17 + 321


def test_odf_maps_and_z0(dsipam_files):
    fib = as_dict(read_records(dsipam_files / "dsi_ras.fib.gz"))
    fz_records = read_records(dsipam_files / "dsi_ras.fz")
    fz = as_dict(fz_records)
    zvf = read_zvf_directory(dsipam_files / "dsi_ras.zvfdir")
    coords = [tuple(c) for c in np.argwhere(zvf["mask"])]
    order = np.argsort([output_index(*c, False) for c in coords], kind="stable")

    # The hemisphere ODF: the Tournier SH sampled on the first 321 odf8 vertices, negatives at 0.
    ras = fib["odf_vertices"].T[:321] * np.array([-1, -1, 1])
    want = np.maximum(tournier_sh(zvf["sh"]["coefficients"], ras), 0)
    np.testing.assert_allclose(fib["odf0"].T, want[order], atol=2e-5 * want.max())

    def dequantised(name):
        return fz[name + ".inter"][0, 0] + fz[name + ".slope"][0, 0] * fz[name].astype(np.float64)

    slope = fz["odf0.slope"][0, 0]
    assert np.abs(dequantised("odf0") - fib["odf0"]).max() <= slope * 1.0001
    assert fz["odf0.inter"][0, 0] == fib["odf0"].min()
    assert slope == np.float32((fib["odf0"].max() - fib["odf0"].min()) / np.float32(255.99))

    # Scalar maps: whole grid in .fib.gz, mask voxels in ascending index (quantised) in .fz.
    for name in ("gfa", "md", "rd"):
        dense = fib[name].ravel(order="F")
        values = zvf["dpv"][name]
        for v, c in enumerate(coords):
            assert dense[output_index(*c, False)] == values[v]
        assert np.count_nonzero(dense) == len(coords)
        assert np.abs(dequantised(name)[0] - values[order]).max() <= fz[name + ".slope"][0, 0] * 1.0001
    assert "dti_fa" not in fib and "unknown_map" not in fib

    # z0: 1 / the largest first-fixel amplitude, in .fib.gz only.
    amp, off = zvf["dpf"]["amplitude"], zvf["offsets"]
    best = max(amp[off[v]:off[v + 1]].max() for v in range(len(coords)) if off[v + 1] > off[v])
    assert fib["z0"][0, 0] == np.float32(1) / np.float32(best)
    assert "z0" not in fz


def test_odf_chunks(dsipam_files):
    zvf = read_zvf_directory(dsipam_files / "chunk20001.zvfdir")
    coords = np.argwhere(zvf["mask"])
    x, y, _ = zvf["mask"].shape
    index = (x - 1 - coords[:, 0]) + x * ((y - 1 - coords[:, 1]) + y * coords[:, 2])
    rows = zvf["odf"]["amplitudes"][np.argsort(index)]

    fib = read_records(dsipam_files / "chunk20001.fib.gz")
    odf = [(name, data) for name, _, data in fib if name.startswith("odf") and name != "odf_vertices"
           and name != "odf_faces"]
    assert [(n, d.shape) for n, d in odf] == [("odf0", (3, 20000)), ("odf1", (3, 1))]
    np.testing.assert_array_equal(np.hstack([d for _, d in odf]).T, rows)

    fz = as_dict(read_records(dsipam_files / "chunk20001.fz"))
    assert fz["odf0"].shape == (3, 20000) and fz["odf1"].shape == (3, 1)
    # The last voxel's row is constant: slope floor, bytes 0, the constant as intercept.
    assert np.all(rows[-1] == rows[-1][0])
    assert fz["odf1.slope"][0, 0] == np.float32(1e-12)
    assert not fz["odf1"].any()
    assert fz["odf1.inter"][0, 0] == rows[-1][0]

    one = [name for name, _, _ in read_records(dsipam_files / "chunk20000.fz") if name.startswith("odf")]
    assert one == ["odf_vertices", "odf_faces", "odf0", "odf0.slope", "odf0.inter"]


@pytest.mark.parametrize("ext", [".fib.gz", ".fz"])
def test_fixels_from_the_sampled_odf(dsipam_files, ext):
    rec = as_dict(read_records(dsipam_files / f"nofix{ext}"))
    fib = as_dict(read_records(dsipam_files / "nofix.fib.gz"))
    mask = rec["mask"].ravel(order="F") != 0
    nmask = int(mask.sum())
    slots = sorted(int(k[2:]) for k in rec if k.startswith("fa"))
    assert slots == list(range(len(slots))) and 1 <= len(slots) <= 5
    odf = fib["odf0"]  # 321 x nmask, voxels in ascending index
    fa0 = rec["fa0"][0] if ext == ".fz" else rec["fa0"][0, mask]
    index0 = rec["index0"][0] if ext == ".fz" else rec["index0"][0, mask]
    assert fa0.shape == (nmask,)
    # The strongest peak of each voxel is its ODF maximum, at that vertex.
    np.testing.assert_array_equal(fa0, odf.max(axis=0))
    np.testing.assert_array_equal(index0, odf.argmax(axis=0))
    # The empty DPF gives per-slot records of zeros.
    for s in slots:
        assert not rec[f"dispersion{s}"].any()

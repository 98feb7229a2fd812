"""ZVF archives and RAS+ canonicalisation checked by readers we did not write (zipfile, nibabel).

The container code has no Python entry of its own, so the C++ unit-test binary writes the files:
its fixture tests take their input and output paths from environment variables.
"""
import json
import struct
import zipfile

import numpy as np
import pytest

from cpp_fixtures import run_fixture


def local_extra_ids(raw, offset):
    sig, _ver, _flag, _method, _time, _date, _crc, _csize, _usize, nlen, xlen = struct.unpack_from(
        "<4s5H3L2H", raw, offset)
    assert sig == b"PK\x03\x04"
    extra = raw[offset + 30 + nlen: offset + 30 + nlen + xlen]
    ids, pos = [], 0
    while pos + 4 <= len(extra):
        hid, size = struct.unpack_from("<2H", extra, pos)
        ids.append(hid)
        pos += 4 + size
    assert pos == len(extra)
    return ids


def test_archive_opens_with_zipfile(tmp_path):
    path = tmp_path / "fixture.zvf"
    run_fixture("ZvfArchiveFixture.WritesArchive", VISTREL_ZVF_FIXTURE=str(path))
    raw = path.read_bytes()
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None  # every CRC checks out
        infos = zf.infolist()
        assert sorted(i.filename for i in infos) == sorted([
            "header.json", "mask.uint8", "offsets.uint32", "directions.3.float32",
            "sphere/vertices.3.float32", "sphere/faces.3.uint32", "sh/coefficients.6.float32",
            "dpv/gfa.float32", "dpf/qa.float32"])
        for info in infos:
            assert not info.is_dir()
            assert info.date_time == (1980, 1, 1, 0, 0, 0)
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert 0x0001 in local_extra_ids(raw, info.header_offset), info.filename
        header = json.loads(zf.read("header.json").decode("utf-8"))
        assert list(header)[:4] == ["VOXEL_TO_RASMM", "DIMENSIONS", "NB_VOXELS", "NB_PEAKS"]
        assert header["NB_VOXELS"] == 3 and header["NB_PEAKS"] == 3
        assert header["SH_ORDER"] == 2 and header["SH_BASIS"] == "tournier07"
        assert header["CANONICAL_DENSE_REPRESENTATION"] == "sh"
        assert header["NB_SPHERE_VERTICES"] == 3 and header["NB_SPHERE_FACES"] == 1
        assert header["VOXEL_TO_RASMM"][0] == [2.0, 0.0, 0.0, -10.0]
        mask = np.frombuffer(zf.read("mask.uint8"), np.uint8)
        assert mask.tolist() == [1, 0, 0, 1, 0, 0, 0, 1]
        assert np.frombuffer(zf.read("offsets.uint32"), "<u4").tolist() == [0, 2, 2, 3]
        sh = np.frombuffer(zf.read("sh/coefficients.6.float32"), "<f4").reshape(3, 6)
        np.testing.assert_array_equal(sh.ravel(), 0.5 * np.arange(18, dtype=np.float32))
        assert np.frombuffer(zf.read("dpf/qa.float32"), "<f4").tolist() == [0.5, 0.25, 1.0]
        dirs = np.frombuffer(zf.read("directions.3.float32"), "<f4").reshape(-1, 3)
        np.testing.assert_array_equal(dirs, np.eye(3, dtype=np.float32))


def affine_cases():
    def rot(axis, deg):
        a = np.deg2rad(deg)
        c, s = np.cos(a), np.sin(a)
        i, j = [k for k in range(3) if k != axis]
        r = np.eye(3)
        r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
        return r

    def aff(m, t=(0, 0, 0)):
        a = np.eye(4)
        a[:3, :3] = m
        a[:3, 3] = t
        return a

    cases = [
        aff(np.eye(3)),
        aff(np.diag([-2.0, 2.0, 2.5]), (90, -126, -72)),                      # LAS
        aff(np.array([[0, 0, 3.0], [2.0, 0, 0], [0, -2.0, 0]]), (1, 2, 3)),    # permuted (y, z, x)
        aff(np.array([[0, -1.0, 0], [0, 0, 1.0], [-1.0, 0, 0]])),              # permuted and flipped
        aff(rot(2, 30) @ rot(0, 20) @ np.diag([1.0, 1.5, 2.0]), (5, 6, 7)),   # oblique
        aff(rot(1, 44) @ np.diag([-1.0, 1.0, 1.0])),                           # oblique, nearly a tie
        aff(np.diag([1.0, 1.0, 1.0]) + np.array([[0, 0.3, 0], [0, 0, 0], [0, 0, 0]])),  # sheared
    ]
    rng = np.random.default_rng(20261212)
    for _ in range(40):
        cases.append(aff(rng.normal(size=(3, 3)), rng.normal(size=3) * 50))
    return cases


def test_orientation_and_reordering_match_nibabel(tmp_path):
    from nibabel.orientations import apply_orientation, inv_ornt_aff, io_orientation

    cases = affine_cases()
    rng = np.random.default_rng(7)
    shapes = [tuple(int(x) for x in rng.integers(1, 6, size=3)) for _ in cases]
    lines = [str(len(cases))]
    for a, shape in zip(cases, shapes):
        lines.append(" ".join(repr(float(x)) for x in a.ravel()))
        lines.append(" ".join(str(s) for s in shape))
    cases_file, out_file = tmp_path / "cases.txt", tmp_path / "out.txt"
    cases_file.write_text("\n".join(lines) + "\n")
    run_fixture("CanonFixture.WritesOrientations", VISTREL_CANON_CASES=str(cases_file),
                VISTREL_CANON_OUT=str(out_file))
    out = out_file.read_text().splitlines()
    assert len(out) == 4 * len(cases)
    for n, (a, shape) in enumerate(zip(cases, shapes)):
        ours = np.array([float(x) for x in out[4 * n].split()]).reshape(3, 2)
        ref = io_orientation(a)
        np.testing.assert_array_equal(ours, ref, err_msg=f"case {n}:\n{a}")
        # Reordering: voxel indices land where nibabel puts them, and the affine follows.
        new_shape = tuple(int(x) for x in out[4 * n + 1].split())
        new_aff = np.array([float(x) for x in out[4 * n + 2].split()]).reshape(4, 4)
        data = np.array([int(x) for x in out[4 * n + 3].split()]).reshape(new_shape)
        idx = np.arange(np.prod(shape)).reshape(shape)
        np.testing.assert_array_equal(data, apply_orientation(idx, ref), err_msg=f"case {n}")
        np.testing.assert_allclose(new_aff, a @ inv_ornt_aff(ref, shape), rtol=0, atol=1e-12)
        # Every voxel keeps its world position.
        src = np.stack(np.unravel_index(data.ravel(), shape), axis=1)
        dst = np.stack(np.unravel_index(np.arange(data.size), new_shape), axis=1)
        w_src = src @ a[:3, :3].T + a[:3, 3]
        w_dst = dst @ new_aff[:3, :3].T + new_aff[:3, 3]
        np.testing.assert_allclose(w_src, w_dst, atol=1e-9)

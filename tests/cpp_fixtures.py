"""Runs fixture tests of the C++ unit-test binary, which write files for the Python readers.

The container code has no Python entry of its own; its fixture tests take their input and
output paths from environment variables.
"""
import json
import os
import subprocess
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def cpp_tests_binary():
    found = sorted(p for p in ROOT.glob("build/*/vistrel_cpp_tests") if "asan" not in p.parts)
    assert found, "the C++ test binary is missing: run `make test` (it builds it)"
    return found[0]


def run_fixture(name, **env):
    out = subprocess.run([str(cpp_tests_binary()), f"--gtest_filter={name}"],
                         env={**os.environ, **env}, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "[  PASSED  ] 1 test" in out.stdout, out.stdout


_DTYPES = {"float32": "<f4", "float64": "<f8", "float16": "<f2", "int8": "i1", "uint8": "u1", "int16": "<i2",
           "uint16": "<u2", "int32": "<i4", "uint32": "<u4", "int64": "<i8", "uint64": "<u8"}


def _array(path):
    parts = path.name.split(".")
    ncols = int(parts[1]) if len(parts) == 3 else 1
    a = np.fromfile(path, dtype=_DTYPES[parts[-1]])
    return a.reshape(-1, ncols) if ncols > 1 else a


def read_zvf_directory(path):
    """The arrays of a ZVF directory, read straight from their raw files."""
    header = json.loads((path / "header.json").read_text())
    dims = tuple(header["DIMENSIONS"])
    out = {"header": header,
           "affine": np.array(header["VOXEL_TO_RASMM"], dtype=np.float64),
           "mask": np.fromfile(path / "mask.uint8", dtype=np.uint8).reshape(dims) != 0,
           "offsets": np.fromfile(path / "offsets.uint32", dtype="<u4").astype(np.int64),
           "directions": np.fromfile(path / "directions.3.float32", dtype="<f4").reshape(-1, 3)}
    for table in ("dpf", "dpv", "sh", "odf"):
        out[table] = {p.name.split(".")[0]: _array(p) for p in sorted((path / table).glob("*"))} \
            if (path / table).is_dir() else {}
    return out

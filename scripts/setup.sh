#!/usr/bin/env bash
# Idempotent set-up: Debian packages, the .venv, and the vistrel package built into it.
# Safe to run again: it installs only what is missing and rebuilds incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."

# mrtrix3: its own tools (mrinfo, mrconvert, fixel2voxel, ...) read our MRtrix output in the C++ tests.
DEB_PACKAGES=(g++ cmake ninja-build pkg-config libeigen3-dev libtbb-dev libfmt-dev nlohmann-json3-dev
              zlib1g-dev libminizip-dev libhdf5-dev libgtest-dev mrtrix3)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Headless Chromium renders the HTML QC report in its test; the test skips without it, so a failed
# install does not stop the set-up.
if ! command -v chromium >/dev/null 2>&1; then
  echo "setup: installing chromium (optional)"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq chromium >/dev/null; } \
    || echo "setup: chromium not installed; the report's browser test will be skipped"
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$PY" -m venv --system-site-packages .venv
fi
VPY=.venv/bin/python
# Build requirements are installed into the venv so the package builds without isolation
# (fast, incremental rebuilds in build/).
if ! $VPY -c "import numpy, scipy, nibabel, h5py, matplotlib, pytest, scikit_build_core, dask.distributed" 2>/dev/null; then
  echo "setup: installing Python dependencies"
  $VPY -m pip install -q --upgrade "pip>=23" >/dev/null
  $VPY -m pip install -q "numpy>=1.24" "scipy>=1.10" "nibabel>=5" "h5py>=3" "matplotlib>=3.6" "pytest>=7" \
    "scikit-build-core>=0.10" "cmake>=3.24" ninja "dask[distributed]>=2023.1"
fi
# dipy reads our PAM5 files in the tests (skipped without it) and is the peer of the benchmarks.
if ! $VPY -c "import dipy" 2>/dev/null; then
  echo "setup: installing dipy"
  $VPY -m pip install -q "dipy>=1.8" >/dev/null || echo "setup: dipy unavailable; the tests that need it are skipped"
fi
echo "setup: building vistrel"
$VPY -m pip install -q --no-build-isolation --no-deps -Ccmake.define.VISTREL_TESTS=ON .

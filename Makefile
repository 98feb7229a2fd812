# Set-up runs first for every target: it installs what is missing and rebuilds incrementally.
VENV_PY := .venv/bin/python
# The build that the set-up just configured (CMake records it; see CMakeLists.txt).
BUILD_DIR = $(shell cat build/module-build-dir 2>/dev/null)
JOBS ?= 2

.PHONY: setup demo test test-cpp test-py test-asan bench

setup:
	@bash scripts/setup.sh

demo: setup
	$(VENV_PY) -m vistrel demo

test: setup
	$(MAKE) --no-print-directory test-cpp test-py

test-cpp:
	@test -n "$(BUILD_DIR)" || { echo "no module build recorded: run make setup"; exit 1; }
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-py:
	cd tests && ../$(VENV_PY) -m pytest -q -p no:cacheprovider .

test-asan: setup
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON -DVISTREL_MODULE=OFF -DVISTREL_TESTS=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

bench: setup
	$(VENV_PY) bench/run_all.py

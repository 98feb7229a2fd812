"""What no call may do to the interpreter, whatever it is given: crash, abort, hang, print, or
ignore Ctrl-C. Every case runs in its own interpreter (a crash there fails the test, not the run)."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _vistrel

PRELUDE = textwrap.dedent("""\
    import sys, time
    import numpy as np
    import _vistrel as v
    from vistrel.phantom import make_phantom
""")


def run_child(code, timeout=120, limit_gb=None):
    """Runs `code` in a fresh interpreter; returns (exit status, stdout, stderr). With `limit_gb`
    the child's address space is limited, so that large allocations fail instead of swapping."""
    pre = PRELUDE
    if limit_gb:
        pre = f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({limit_gb} << 30,) * 2)\n" + pre
    p = subprocess.run([sys.executable, "-c", pre + textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


# --- thread counts ---------------------------------------------------------------------------------

def test_any_thread_count_runs_quietly_with_unchanged_results():
    rc, out, err = run_child("""
        p = make_phantom("single_shell", shape=(8, 8, 6), noise_sigma=10.0)
        ref_q = v.qc_outlier_slices(p.data, mask=p.mask, min_voxels=1, n_threads=1)
        ref_d = v.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, n_threads=1)
        for n in (0, 3, 64, 65537, 2**31 - 1, 2**31, 10**8, 2**64 - 1):
            q = v.qc_outlier_slices(p.data, mask=p.mask, min_voxels=1, n_threads=n)
            d = v.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask, n_threads=n)
            assert np.array_equal(q[1], ref_q[1], equal_nan=True) and np.isfinite(q[1]).any(), n
            assert all(np.array_equal(d[k], ref_d[k]) for k in ref_d), n
        print("ok")
    """)
    assert (rc, out, err) == (0, "ok\n", "")


# --- exceptions --------------------------------------------------------------------------------------

def test_failed_allocations_raise_memory_error_naming_what():
    rc, out, err = run_child("""
        from numpy.lib.stride_tricks import as_strided
        def huge(shape, dtype=np.float32):
            # every element aliases one value: no memory behind the shape
            return as_strided(np.zeros(1, dtype), shape=shape, strides=(0,) * len(shape))
        data = huge((4000, 4000, 4000, 2))
        bvals, bvecs = np.array([0.0, 1000.0]), np.array([[0.0, 0, 0], [1.0, 0, 0]])
        mask = huge((4000, 4000, 4000), bool)
        cases = [
            ("b0_mask", lambda: v.b0_mask(data, bvals)),
            ("dti_fit_restore", lambda: v.dti_fit_restore(data, bvals, bvecs, mask)),
        ]
        for name, call in cases:
            try:
                call()
            except MemoryError as e:
                print(name, e)
            else:
                print(name, "no error")
    """, limit_gb=4)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0] == "b0_mask cannot allocate 512000000000 bytes for an array of shape [4000, 4000, 4000]"
    # the input copies: the data (512 GB) or the mask (64 GB), whichever is made first
    assert lines[1] in ("dti_fit_restore cannot allocate 512000000000 bytes for an array of shape [4000, 4000, 4000, 2]",
                        "dti_fit_restore cannot allocate 64000000000 bytes for an array of shape [4000, 4000, 4000]")


def test_impossible_sizes_are_refused_before_allocating(single_shell):
    p = single_shell
    rc, out, err = run_child("""
        p = make_phantom("multi_shell", shape=(3, 3, 2))
        try:
            v.shore_fit(p.data, p.bvals, p.bvecs, p.mask, alpha_mode="path-bic", path_n_alphas=2**64 - 1)
        except MemoryError as e:
            print(e)
    """, limit_gb=4)
    assert (rc, err) == (0, "")
    assert out == "cannot allocate a regularisation path of 18446744073709551615 values\n"
    dti = _vistrel.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask)
    t = time.perf_counter()
    with pytest.raises(ValueError) as e:
        _vistrel.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, dti, lmax_wm=10**5, legacy_selection=True)
    assert str(e.value) == "zonal SH design matrix must be PD \u2014 check that cos_angles span enough range"
    assert time.perf_counter() - t < 5.0


def test_error_texts_keep_embedded_nul():
    with pytest.raises(ValueError) as e:
        _vistrel.response_from_text("1 2\n3 a\x00b")
    assert str(e.value) == "response file <text>: row 2 column 2 is not a number (a\x00b)"


# --- zero-size inputs ----------------------------------------------------------------------------------

def test_zero_size_inputs_with_a_huge_axis_return_at_once():
    rc, out, err = run_child("""
        t = time.perf_counter()
        m = v.b0_mask(np.zeros((10**12, 0, 1, 2), np.float32), np.array([0.0, 1000.0]))
        assert m.shape == (10**12, 0, 1) and m.dtype == bool
        s = v.shore_predict(np.zeros((10**12, 1, 0, 1), np.float32), 0, 700.0, np.array([0.0, 1000.0]),
                            np.array([[0.0, 0, 0], [1.0, 0, 0]]))
        assert s.shape == (10**12, 1, 0, 2)
        o = v.shore_odf_sh(np.zeros((10**12, 0, 1, 1), np.float32), 0, 700.0, 0)
        assert o.shape == (10**12, 0, 1, 1)
        print(time.perf_counter() - t < 2.0)
    """, timeout=60)
    assert (rc, out, err) == (0, "True\n", "")


# --- Ctrl-C ----------------------------------------------------------------------------------------

LONG_CALLS = {
    # a large volume: the voxel loops stop at their next voxel
    "volume": """
        p = make_phantom("multi_shell", shape=(40, 40, 30))
        call = lambda: v.shore_fit(p.data, p.bvals, p.bvecs, p.mask, alpha_mode="path-bic", path_n_alphas=200,
                                   max_iter=100000, tol=0.0, n_threads=N)
    """,
    # one voxel whose FISTA iterations run for hours
    "fista": """
        p = make_phantom("multi_shell", shape=(6, 6, 4), noise_sigma=200.0, seed=3)
        m = np.zeros(p.mask.shape, bool)
        m[3, 3, 2] = True
        call = lambda: v.shore_fit(p.data, p.bvals, p.bvecs, m, alpha_mode="fixed", alpha=0.001, max_iter=2**32 - 1,
                                   tol=0.0, n_threads=N)
    """,
    # one voxel whose active-set iterations cycle until a huge limit
    "active set": """
        p = make_phantom("single_shell", shape=(24, 24, 16), noise_sigma=20.0)
        r = v.estimate_responses(p.data, p.bvals, p.bvecs, p.mask, v.dti_fit_restore(p.data, p.bvals, p.bvecs, p.mask))
        m = np.zeros(p.mask.shape, bool)
        m[12, 12, 8] = True
        call = lambda: v.ss3t_fit(p.data, p.bvals, p.bvecs, m, r["wm"], r["gm"], r["csf"], icls_max_iter=2**32,
                                  n_threads=N)
    """,
}


@pytest.mark.parametrize("case", sorted(LONG_CALLS))
@pytest.mark.parametrize("n_threads", [None, 2])
def test_ctrl_c_interrupts_a_long_call(case, n_threads):
    code = PRELUDE + textwrap.dedent(LONG_CALLS[case]).replace("N)", f"{n_threads})") + textwrap.dedent("""
        print("start", flush=True)
        try:
            call()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(0)
        print("finished", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "start\n"
        time.sleep(1.5)  # well inside the call
        assert child.poll() is None, "the call ended by itself"
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        waited = time.perf_counter() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (0, "interrupted\n", "")
    assert waited < 2.0


def test_calls_after_an_interrupt_work_normally():
    rc, out, err = run_child("""
        import os, signal, threading
        p = make_phantom("multi_shell", shape=(20, 20, 12))
        kw = dict(alpha_mode="path-bic", path_n_alphas=100, max_iter=100000, tol=0.0)
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            v.shore_fit(p.data, p.bvals, p.bvecs, p.mask, n_threads=2, **kw)
            print("not interrupted")
        except KeyboardInterrupt:
            pass
        q = make_phantom("multi_shell", shape=(3, 3, 2))
        a = v.shore_fit(q.data, q.bvals, q.bvecs, q.mask, n_threads=2)
        b = v.shore_fit(q.data, q.bvals, q.bvecs, q.mask, n_threads=1)
        print(np.array_equal(a["coefficients"], b["coefficients"]))
    """)
    assert (rc, out, err) == (0, "True\n", "")


# --- the extension's exports --------------------------------------------------------------------------

def test_extension_exports_only_its_entry_point():
    nm = subprocess.run(["nm", "-D", "--defined-only", _vistrel.__file__], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    names = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__vistrel"]

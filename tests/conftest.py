import numpy as np
import pytest

from vistrel.phantom import make_phantom


@pytest.fixture(scope="session")
def multi_shell():
    return make_phantom("multi_shell", shape=(12, 12, 8))


@pytest.fixture(scope="session")
def single_shell():
    return make_phantom("single_shell", shape=(12, 12, 8))


def signature_oracle(func):
    """A plain Python function with the same signature as the native `func` (from its text
    signature), whose TypeErrors are the interpreter's own."""
    import inspect

    sig = inspect.signature(func)
    ns = {}
    exec(f"def {func.__name__}{sig}: pass", {"inf": float("inf"), "nan": float("nan")}, ns)
    return ns[func.__name__]


def call_error(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


@pytest.fixture(scope="session")
def dsipam_files(tmp_path_factory):
    """DSI Studio and PAM5 files written by the C++ fixture, with the ZVF directories behind them."""
    from cpp_fixtures import run_fixture

    out = tmp_path_factory.mktemp("dsipam")
    run_fixture("DsiPamFixture.WritesFiles", VISTREL_DSIPAM_OUT=str(out))
    return out

"""The module frame: registration, the argument layer, array acceptance, version, b0_mask and
affine_rotation."""

import inspect

import numpy as np
import pytest

import _vistrel
from conftest import call_error, signature_oracle

ALL_FUNCTIONS = [getattr(_vistrel, n) for n in dir(_vistrel) if not n.startswith("_")]


def test_module_has_only_functions_and_no_doc():
    assert _vistrel.__doc__ is None
    assert all(callable(f) for f in ALL_FUNCTIONS)
    assert _vistrel.version() == "0.2.0"
    with pytest.raises(TypeError):
        _vistrel.version(1)


@pytest.mark.parametrize("func", ALL_FUNCTIONS, ids=lambda f: f.__name__)
def test_every_function_has_a_text_signature(func):
    assert func.__text_signature__ is not None
    inspect.signature(func)


# Call patterns exercising every argument-layer error: missing (positional and keyword-only),
# too many positionals (with and without keyword-only ones given), unexpected keywords and
# multiple values.
CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3), {"b0_threshold": 1}),
    ((1,), {"bvals": 2, "data": 3}),
    ((1, 2), {"data": 3}),
    ((1,), {"nope": 2}),
    ((), {"affine": 1, "extra": 2}),
    ((1, 2), {}),
    ((), {"bvals": 1}),
]


@pytest.mark.parametrize("name", ["b0_mask", "affine_rotation"])
@pytest.mark.parametrize("args,kwargs", CALLS)
def test_argument_errors_equal_the_interpreters(name, args, kwargs):
    func = getattr(_vistrel, name)
    expected = call_error(signature_oracle(func), args, kwargs)
    if expected is None:
        return  # the call binds; conversion errors are tested below
    assert call_error(func, args, kwargs) == expected


def test_argument_errors_with_keyword_only_and_defaults():
    # A synthetic table shape is not reachable from Python; use the richest registered signature.
    funcs = sorted(ALL_FUNCTIONS, key=lambda f: len(inspect.signature(f).parameters))
    func = funcs[-1]
    oracle = signature_oracle(func)
    params = list(inspect.signature(func).parameters.values())
    kwonly = [p.name for p in params if p.kind == p.KEYWORD_ONLY]
    npos = sum(p.kind == p.POSITIONAL_OR_KEYWORD for p in params)
    calls = [((), {}), (tuple(range(npos + 2)), {}), ((), {"zzz": 1})]
    if kwonly:
        calls.append((tuple(range(npos + 1)), {kwonly[0]: 1}))
    for args, kwargs in calls:
        assert call_error(func, args, kwargs) == call_error(oracle, args, kwargs)


@pytest.mark.parametrize("func", [f for f in ALL_FUNCTIONS if inspect.signature(f).parameters],
                         ids=lambda f: f.__name__)
def test_every_argument_is_converted_in_signature_order(func):
    # Every parameter given an object no conversion accepts: the first one in the signature is named.
    names = list(inspect.signature(func).parameters)
    with pytest.raises(TypeError, match=f"^argument '{names[0]}': "):
        func(**{n: object() for n in reversed(names)})


def series(shape=(3, 4, 5), bvals=(0.0, 1000.0, 0.0, 2000.0), value=100.0):
    data = np.full(shape + (len(bvals),), value, dtype=np.float32)
    return data, np.array(bvals)


class TestArrays:
    def test_wrong_dtype_and_ndim_name_the_argument(self):
        data, bvals = series()
        for bad in (data.astype(np.float64), data[..., 0], data.astype(">f4"), data.tolist()):
            with pytest.raises(TypeError, match=r"^argument 'data': '.*' object cannot be converted to 'float32 4-D array'$"):
                _vistrel.b0_mask(bad, bvals)
        with pytest.raises(TypeError, match="^argument 'bvals': "):
            _vistrel.b0_mask(data, bvals.astype(np.float32))
        with pytest.raises(TypeError, match="^argument 'affine': 'list' object cannot be converted"):
            _vistrel.affine_rotation(np.eye(4).tolist())

    def test_any_memory_order_gives_the_same_result(self):
        rng = np.random.default_rng(0)
        data = rng.uniform(0, 10, (5, 6, 7, 4)).astype(np.float32)
        data[1:3] = 0.01
        bvals = np.array([0.0, 1000.0, 0.0, 2000.0])
        ref = _vistrel.b0_mask(np.ascontiguousarray(data), bvals)
        assert _vistrel.b0_mask(np.asfortranarray(data), bvals).tolist() == ref.tolist()
        big = np.zeros((10, 6, 14, 8), dtype=np.float32)
        big[::2, :, ::2, ::2] = data
        view = big[::2, :, ::2, ::2]
        assert not view.flags.c_contiguous
        assert _vistrel.b0_mask(view, np.repeat(bvals, 2)[::2]).tolist() == ref.tolist()
        affine = np.arange(32, dtype=np.float64).reshape(4, 8)[:, ::2]
        assert np.array_equal(_vistrel.affine_rotation(affine), _vistrel.affine_rotation(affine.copy()))

    def test_subclass_is_accepted(self):
        class Sub(np.ndarray):
            pass

        data, bvals = series()
        assert _vistrel.b0_mask(data.view(Sub), bvals).all()


class TestFloats:
    @pytest.mark.parametrize("value", [50, np.float32(50.0), np.int64(50), np.float64(50.0)])
    def test_accepted(self, value):
        data, bvals = series(bvals=(50.0, 1000.0))
        assert _vistrel.b0_mask(data, bvals, b0_threshold=value).all()

    def test_rejected_with_the_interpreters_message(self):
        data, bvals = series()
        with pytest.raises(TypeError) as e:
            _vistrel.b0_mask(data, bvals, b0_threshold="50")
        assert str(e.value) == "argument 'b0_threshold': " + _float_message("50")


def _float_message(obj):
    """The message of the interpreter's own float conversion (PyFloat_AsDouble)."""
    import ctypes

    f = ctypes.pythonapi.PyFloat_AsDouble
    f.argtypes = [ctypes.py_object]
    f.restype = ctypes.c_double
    try:
        f(obj)
    except TypeError as e:
        return str(e)
    raise AssertionError("conversion unexpectedly succeeded")


class TestB0Mask:
    def test_counts_must_match(self):
        data, _ = series(bvals=(0.0,) * 10)
        with pytest.raises(ValueError, match=r"^data has 10 volumes but 9 bvals$"):
            _vistrel.b0_mask(data, np.zeros(9))

    @pytest.mark.parametrize("thr,text", [(50.0, "50"), (12.5, "12.5"), (1e-4, "0.0001")])
    def test_no_b0_volumes(self, thr, text):
        data, bvals = series(bvals=(1000.0, 1000.0))
        with pytest.raises(ValueError) as e:
            _vistrel.b0_mask(data, bvals, b0_threshold=thr)
        assert str(e.value) == f"no b=0 volumes (b <= {text})"

    def test_threshold_is_inclusive_and_comparison_strict(self):
        data, bvals = series(bvals=(50.0, 1000.0))
        data[1, 2, 3, 0] = 1.0  # exactly 1% of the maximum 100: not above it
        data[0, 0, 0, 0] = 1.0001
        data[2, 3, 4, 0] = np.nan
        data[..., 1] = 1e6  # the b=1000 volume does not take part
        mask = _vistrel.b0_mask(data, bvals)
        expected = np.ones(data.shape[:3], bool)
        expected[1, 2, 3] = expected[2, 3, 4] = False
        assert mask.dtype == np.bool_ and mask.flags.c_contiguous
        assert np.array_equal(mask, expected)

    def test_mean_of_b0_volumes_and_zero_image(self):
        data, bvals = series(bvals=(0.0, 0.0, 3000.0))
        data[..., :2] = 0.0
        data[0, 0, 0, 1] = 200.0  # mean 100: the maximum, so the threshold is 1.0
        data[0, 0, 1, 1] = 2.5  # mean 1.25 > 1.0
        data[0, 0, 2, 1] = 1.5  # mean 0.75 < 1.0
        mask = _vistrel.b0_mask(data, bvals)
        assert mask[0, 0, 0] and mask[0, 0, 1] and not mask[0, 0, 2] and mask.sum() == 2
        assert not _vistrel.b0_mask(np.zeros_like(data), bvals).any()


class TestAffineRotation:
    def test_scaled_axes_give_identity(self):
        out = _vistrel.affine_rotation(np.diag([2.0, 3.0, 4.0, 1.0]))
        assert out.dtype == np.float64 and out.shape == (3, 3) and out.flags.c_contiguous
        assert np.array_equal(out, np.eye(3))

    def test_columns_normalised_without_orthogonalising(self):
        a = np.eye(4)
        a[:3, :3] = [[0.0, 2.0, 1.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]]
        a[:3, 3] = [10, 20, 30]
        out = _vistrel.affine_rotation(a)
        expected = np.array([[0.0, 1.0, 1 / np.sqrt(2)], [0.0, 0.0, 1 / np.sqrt(2)], [0.0, 0.0, 0.0]])
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-15)

    def test_shape_error(self):
        with pytest.raises(ValueError) as e:
            _vistrel.affine_rotation(np.eye(3))
        assert str(e.value) == "affine must be 4x4, got [3, 3]"

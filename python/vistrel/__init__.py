"""vistrel: the numerical core of a diffusion-MRI processing package.

The heavy lifting lives in the extension module ``_vistrel``; this package adds the
deterministic phantom used by the demo, the tests and the benchmarks, and the jobs that run
the module on NIfTI files: one pipeline function per job (``vistrel.ss3t_pipeline``, ...)
and a console script over each (``vistrel-ss3t-full``, ...).
"""

from importlib import import_module

from _vistrel import version as _version

__version__ = _version()

# Pipeline functions by the module that holds them; imported on first use (they need nibabel).
_PIPELINES = {
    "response_pipeline": "vistrel.response",
    "ss3t_pipeline": "vistrel.ss3t",
    "shore_pipeline": "vistrel.shore",
    "dti_pipeline": "vistrel.dti",
    "qc_pipeline": "vistrel.qc",
    "qc_report": "vistrel.report",
    "gradcheck_pipeline": "vistrel.gradcheck",
    "phantom_pipeline": "vistrel.phantom_files",
    "batch_pipeline": "vistrel.batch",
}

__all__ = ["__version__", *_PIPELINES]


def __getattr__(name):
    if name in _PIPELINES:
        return getattr(import_module(_PIPELINES[name]), name)
    raise AttributeError(f"module 'vistrel' has no attribute {name!r}")

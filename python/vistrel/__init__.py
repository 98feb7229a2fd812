"""vistrel: the numerical core of a diffusion-MRI processing package.

The heavy lifting lives in the extension module ``_vistrel``; this package adds the
deterministic phantom used by the demo, the tests and the benchmarks.
"""

from _vistrel import version as _version

__version__ = _version()

__all__ = ["__version__"]

"""Module functions that a build may lack: the jobs reach them through `require`, so that a missing
one stops a job before any work with one clear line instead of an AttributeError."""

from __future__ import annotations

import _vistrel

from vistrel.io import InputError


def available(name: str) -> bool:
    return hasattr(_vistrel, name)


def require(name: str, what: str, hint: str = ""):
    """The module function `name`, or an InputError "{what} needs {name}, not in this build{hint}"."""
    if available(name):
        return getattr(_vistrel, name)
    raise InputError(f"{what} needs {name}, not in this build{hint}")

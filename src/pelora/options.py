"""Checks of the options a caller passes, run where the call is made (not
later, in a thread or a task, where the error would come too late to point
at the call). Each raises a one-line TypeError (not the kind of value) or
ValueError (out of range) that begins with the option's name."""

from __future__ import annotations

import inspect
import math
import os
from typing import cast

__all__ = ["check_callback", "check_count", "check_path", "check_seconds", "check_text"]


def check_seconds(name: str, value: object, *, zero: bool = False) -> float:
    """A finite number of seconds, > 0 (or >= 0 with ``zero``)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(value).__name__}")
    if not (0 <= value if zero else 0 < value) or not value < math.inf:
        raise ValueError(f"{name} must be a number {'>=' if zero else '>'} 0, not {value!r}")
    return float(value)


def check_count(name: str, value: object, *, least: int = 1, most: int | None = None) -> int:
    """A whole number from ``least`` (to ``most``)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < least or (most is not None and value > most):
        bounds = f"from {least} to {most}" if most is not None else f"at least {least}"
        raise ValueError(f"{name} must be {bounds}, not {value}")
    return value


def check_text(name: str, value: object) -> str:
    """A ``str``."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    return value


def check_path(name: str, value: object) -> str | os.PathLike[str]:
    """A file system path: a ``str`` or an ``os.PathLike`` of one (an int
    would be taken for an open file descriptor)."""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike), not {type(value).__name__}")
    return cast("str | os.PathLike[str]", value)


def check_callback(name: str, hook: object) -> None:
    """None or a plain function: one called as things happen, on a loop, and
    never awaited, so a coroutine function's coroutines would never run."""
    if hook is None:
        return
    if not callable(hook):
        raise TypeError(f"{name} must be callable, not {type(hook).__name__}")
    if inspect.iscoroutinefunction(hook):
        raise TypeError(f"{name} must be a plain function: it is called on the loop "
                        "as things happen, and a coroutine would never run")

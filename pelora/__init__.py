"""pelora: a real-time quote streaming client for asyncio.

The client lives in the C++ extension module ``pelora.pelora``::

    from pelora.pelora import Pelora
"""

import importlib.machinery as _machinery
import os as _os
import sys as _sys


def _use_installed_copy() -> None:
    # Started from a source checkout (the repository root on sys.path), this
    # folder has no compiled module: use the installed package instead.
    here = _os.path.dirname(_os.path.abspath(__file__))
    suffixes = tuple(_machinery.EXTENSION_SUFFIXES)
    built = lambda folder: any(n.startswith("pelora.") and n.endswith(suffixes) for n in _os.listdir(folder))
    if built(here):
        return
    for entry in _sys.path:
        candidate = _os.path.join(_os.path.abspath(entry or "."), "pelora")
        if candidate != here and _os.path.isdir(candidate) and built(candidate):
            __path__[:] = [candidate]
            return


_use_installed_copy()
del _use_installed_copy

"""pelora: a real-time quote streaming client for asyncio.

The client lives in the C++ extension module ``pelora.pelora``::

    from pelora.pelora import Pelora
"""

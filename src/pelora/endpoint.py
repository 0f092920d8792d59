"""Where the client connects: the feed host from ``PELORA_FEED_HOST`` (default
Yahoo's streamer) and the URL made of it.

The compiled client reads the variable itself when a ``Pelora`` is made;
these are the same rules for the Python around it (the command line names
the host it could not reach and checks the port before connecting, the
proxy rules need the URL).
"""

from __future__ import annotations

import os
import urllib.parse

__all__ = ["DEFAULT_FEED_HOST", "check_feed_host", "feed_host", "feed_url"]

DEFAULT_FEED_HOST = "streamer.finance.yahoo.com"


def feed_host() -> str:
    """The host (or host:port) the client connects to."""
    return os.environ.get("PELORA_FEED_HOST") or DEFAULT_FEED_HOST


def feed_url() -> str:
    """The URL the client connects to."""
    return f"wss://{feed_host()}/?version=2"


def check_feed_host() -> None:
    """ValueError when the feed host has a port no connection can use (the
    client itself refuses only what cannot be part of a URL's host)."""
    host = feed_host()
    try:
        parsed = urllib.parse.urlsplit(f"wss://{host}/")
        parsed.port  # a port that is no number, or out of range, raises
        if not parsed.hostname:
            raise ValueError("no host name")
    except ValueError as error:
        raise ValueError(f"PELORA_FEED_HOST must be a host or host:port, not {host!r} "
                         f"({error})") from None

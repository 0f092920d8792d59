"""URLs as a log line or an error message may show them: without a password.
The proxy rules (``pelora.proxy``) and the Redis sink and reader use it."""

from __future__ import annotations

import urllib.parse


def redact(url: str) -> str:
    """``url`` with its password (if any) replaced by ``***``."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    netloc = parts.netloc.rpartition("@")[2]
    user = parts.username or ""
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:***@{netloc}"))

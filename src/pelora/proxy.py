"""The proxy the environment names for the feed, as Python's web clients pick it.

``HTTPS_PROXY``/``https_proxy`` (or ``WSS_PROXY``) first, then ``ALL_PROXY``;
``NO_PROXY`` lists the hosts reached directly. Schemes: ``http://``,
``https://``, ``socks4://``, ``socks5://`` (``socks5h://`` is taken as
``socks5://``, which already resolves names at the proxy); a bare
``host:port`` means ``http://host:port``. The TLS session to the feed runs
end to end inside the tunnel, verified against the feed's certificate as it
is without a proxy.
"""

from __future__ import annotations

import urllib.parse
import urllib.request

from python_socks import ProxyError

from .urls import redact

__all__ = ["ProxyError", "proxy_for", "redact", "scrub"]

_SCHEMES = ("http", "https", "socks4", "socks5")


def proxy_for(url: str) -> str | None:
    """The proxy URL to reach ``url`` (a ws:// or wss:// URL) through, or None
    to connect directly."""
    target = urllib.parse.urlsplit(url)
    secure = target.scheme == "wss"
    host = target.hostname or ""
    port = target.port or (443 if secure else 80)
    proxies = urllib.request.getproxies()
    if not proxies or urllib.request.proxy_bypass(f"{host}:{port}"):
        return None
    keys = ("wss", "https", "all") if secure else ("ws", "http", "all")
    proxy = next((proxies[k] for k in keys if proxies.get(k)), None)
    if proxy is None:
        return None
    proxy = proxy.strip()
    if "://" not in proxy:
        proxy = "http://" + proxy
    scheme, rest = proxy.split("://", 1)
    scheme = scheme.lower()
    if scheme == "socks5h":
        scheme = "socks5"
    if scheme not in _SCHEMES:
        raise ValueError(f"unsupported proxy scheme in {redact(proxy)!r}; "
                         f"use one of {', '.join(s + '://' for s in _SCHEMES)}")
    return f"{scheme}://{rest}"


def scrub(text: str, url: str) -> str:
    """``text`` with every trace of the password of the proxy for ``url``
    removed: the proxy URL as a whole, and the password alone (raw and
    percent-decoded). Never raises: it runs on the error path."""
    try:
        proxy = proxy_for(url)
    except ValueError:
        return text
    password = urllib.parse.urlsplit(proxy).password if proxy else None
    if not proxy or not password:
        return text
    text = text.replace(proxy, redact(proxy))
    for secret in sorted({password, urllib.parse.unquote(password)}, key=len, reverse=True):
        text = text.replace(secret, "***")
    return text

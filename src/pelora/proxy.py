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

import os
import re
import urllib.parse
import urllib.request

from python_socks import ProxyError

from .urls import redact

__all__ = ["ProxyError", "proxy_for", "redact", "scrub"]

_SCHEMES = ("http", "https", "socks4", "socks5")


def proxy_for(url: str) -> str | None:
    """The proxy URL to reach ``url`` (a ws:// or wss:// URL) through, or None
    to connect directly. Raises ValueError, naming the variable and what is
    wrong with it, for a setting no connection could go through: one that is
    blank or no URL, an unsupported scheme, no host, a port that is no
    number in 1..65535. The client checks it once, when it starts."""
    target = urllib.parse.urlsplit(url)
    secure = target.scheme == "wss"
    host = target.hostname or ""
    port = target.port or (443 if secure else 80)
    proxies = urllib.request.getproxies()
    if not proxies or urllib.request.proxy_bypass(f"{host}:{port}"):
        return None
    keys = ("wss", "https", "all") if secure else ("ws", "http", "all")
    key = next((k for k in keys if proxies.get(k)), None)
    if key is None:
        return None
    setting = proxies[key]
    problem, proxy = _checked(setting)
    if problem:
        raise ValueError(f"{_variable(key, setting)}={_hidden(setting)!r}: {problem}")
    return proxy


def _checked(setting: str) -> tuple[str | None, str]:
    """(what is wrong, None when nothing) and the proxy URL ``setting`` names."""
    proxy = setting.strip()
    if not proxy:
        return "blank; name a proxy such as http://host:port, or unset it", proxy
    if "://" not in proxy:
        proxy = "http://" + proxy
    scheme, rest = proxy.split("://", 1)
    scheme = scheme.lower()
    if scheme == "socks5h":
        scheme = "socks5"
    if scheme not in _SCHEMES:
        return (f"unsupported proxy scheme {scheme + '://'!r}; "
                f"use one of {', '.join(s + '://' for s in _SCHEMES)}"), proxy
    proxy = f"{scheme}://{rest}"
    try:
        parts = urllib.parse.urlsplit(proxy)
        parts.port  # raises for a port that is no number, or out of range
    except ValueError as error:
        return f"not a proxy URL ({error})", proxy
    if not parts.hostname:
        return "no proxy host", proxy
    if parts.port == 0:
        return "port 0 is no port to connect to", proxy
    return None, proxy


def _variable(key: str, value: str) -> str:
    """The environment variable that set the proxy for ``key`` to ``value``
    (lower case first, as urllib reads them)."""
    for name in (f"{key}_proxy", f"{key.upper()}_PROXY"):
        if os.environ.get(name) == value:
            return name
    return f"{key.upper()}_PROXY"


def _hidden(setting: str) -> str:
    """``setting`` without its password, even where it is no valid URL."""
    try:
        return redact(setting)
    except ValueError:
        return re.sub(r"(//[^/@]*?):[^/@]*@", r"\1:***@", setting)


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

"""What the live page accepts: its symbols, and the ``Host`` values of the
requests it answers. Standard library only, so that the command line checks
its arguments without the web extra."""

from __future__ import annotations

import ipaddress

from ..connections import check_symbols

__all__ = ["LOOPBACK_NAMES", "page_symbols", "served_hosts"]

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


def page_symbols(symbols: object, what: str = "symbols") -> list[str]:
    """The symbols as the page streams them: checked as the connection layer
    checks them (``pelora.connections.check_symbols``: TypeError or
    ValueError naming the member), upper-cased (the feed's symbols are upper
    case, a lower-case one would never get a quote), without repeats."""
    return list(dict.fromkeys(symbol.upper() for symbol in check_symbols(symbols, what)))


def served_hosts(host: str, port: int) -> frozenset[str]:
    """The ``Host`` values of requests to a page served on ``host``:``port``
    (lower case): ``host`` itself and, when it is a loopback or wildcard
    address, the loopback names (127.0.0.1, localhost, [::1])."""
    names = {host.lower()}
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        loopback = host.lower() == "localhost"
    else:
        loopback = address.is_loopback or address.is_unspecified
        if address.version == 6:
            names = {f"[{address.compressed}]"}
    if loopback:
        names.update(LOOPBACK_NAMES)
    hosts = {f"{name}:{port}" for name in names}
    if port == 80:  # a browser leaves the default port out
        hosts |= names
    return frozenset(hosts)

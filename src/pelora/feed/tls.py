"""The feed's certificates: a local CA kept between runs, and server
certificates it signs for the names the feed answers to."""

from __future__ import annotations

import os
import ssl
from collections.abc import Sequence
from pathlib import Path

DEFAULT_HOSTS = ("127.0.0.1", "localhost")


def make_tls(directory: str | os.PathLike[str], hosts: Sequence[str] = DEFAULT_HOSTS, *,
             trusted: bool = True) -> tuple[ssl.SSLContext, str]:
    """A server SSL context with a certificate for ``hosts``, and the path of
    the PEM file of the CA that signed it.

    The trusted CA lives in ``directory`` (ca.pem, ca-key.pem) and is reused
    by later calls, so certificates for other names (a wrong-host test) chain
    to the CA the client already trusts. With ``trusted=False`` the
    certificate comes from a fresh CA that nobody trusts (untrusted-ca.pem).
    """
    try:
        import trustme  # the "feed" extra: the base install does without it
    except ModuleNotFoundError as error:
        raise ModuleNotFoundError("the local feed makes its certificates with trustme: "
                                  "pip install 'pelora[feed]'", name=error.name) from None

    folder = Path(directory)
    folder.mkdir(parents=True, exist_ok=True)
    if trusted:
        ca_pem, ca_key = folder / "ca.pem", folder / "ca-key.pem"
        if ca_pem.exists() and ca_key.exists():
            ca = trustme.CA.from_pem(ca_pem.read_bytes(), ca_key.read_bytes())
        else:
            ca = trustme.CA()
            write_atomic(ca_key, ca.private_key_pem.bytes(), mode=0o600)
            write_atomic(ca_pem, ca.cert_pem.bytes())
    else:
        ca = trustme.CA()
        ca_pem = folder / "untrusted-ca.pem"
        write_atomic(ca_pem, ca.cert_pem.bytes())
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    # Its other kind of context is pyOpenSSL's, not installed: that half of the type is unknown.
    ca.issue_cert(*hosts).configure_cert(context)  # pyright: ignore[reportUnknownMemberType]
    return context, str(ca_pem)


def write_atomic(path: Path, data: bytes, mode: int = 0o644) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


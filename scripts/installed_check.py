"""Run inside a fresh venv by scripts/install-test.sh, with ``python -I``: the
installed package imports from that venv alone, and streams quotes from the
local feed that PELORA_FEED_HOST and SSL_CERT_FILE point at.

usage: python -I installed_check.py SOURCE_TREE EXPECTED_VERSION
"""

import asyncio
import os
import shutil
import sys
from pathlib import Path

QUOTES = 5
SYMBOLS = ["AAPL", "BTC-USD", "^GSPC"]


def fail(text: str) -> None:
    print(f"installed_check: {text}", file=sys.stderr)
    sys.exit(1)


def main(source_tree: str, expected_version: str) -> None:
    tree = Path(source_tree).resolve()
    for entry in sys.path:
        if entry and Path(entry).resolve().is_relative_to(tree):
            fail(f"the source tree is on sys.path: {entry}")
    compilers = [c for c in ("cc", "gcc", "g++", "c++", "clang", "cmake") if shutil.which(c)]
    if os.environ.get("INSTALLED_CHECK_NO_COMPILER") and compilers:
        fail(f"a compiler is on PATH: {compilers}")

    import pelora
    import pelora.pelora
    from pelora import Pelora, Quote

    for module in (pelora, pelora.pelora):
        where = Path(module.__file__ or "").resolve()
        if not where.is_relative_to(Path(sys.prefix).resolve()):
            fail(f"{module.__name__} comes from {where}, not from the venv {sys.prefix}")
    if pelora.__version__ != expected_version:
        fail(f"pelora.__version__ is {pelora.__version__}, expected {expected_version}")
    typed = Path(pelora.__file__ or "").parent
    if not (typed / "py.typed").exists() or not (typed / "pelora.pyi").exists():
        fail("py.typed or pelora.pyi is not installed")
    page = [typed / "web" / "static" / name for name in ("index.html", "app.js", "style.css")]
    if not all(path.exists() for path in page):
        fail("the live page's static files are not installed")

    received: list[Quote] = []
    loop = asyncio.new_event_loop()
    client = Pelora(loop)

    async def on_quote(quote: Quote) -> None:
        received.append(quote)
        if len(received) == QUOTES:
            client.close_websocket()

    client.start_websocket(message_update_callback=on_quote)
    subscribing = loop.create_task(client.subscribe(SYMBOLS))
    # The client stops the loop after the close; this only ends a hung run.
    give_up = loop.call_later(60, loop.stop)
    loop.run_forever()
    give_up.cancel()
    loop.close()
    if not subscribing.done() or subscribing.exception() is not None:
        fail(f"subscribe did not finish: {subscribing}")
    if len(received) < QUOTES:
        fail(f"{len(received)} quotes in 60 s, expected {QUOTES}")
    known = set(Quote.__annotations__)
    for quote in received:
        if type(quote) is not dict or quote.get("id") not in SYMBOLS or not set(quote) <= known:
            fail(f"not a quote for {SYMBOLS}: {quote!r}")
    print(f"installed_check: pelora {pelora.__version__} from {typed}: "
          f"{len(received)} quotes, first {received[0].get('id')} {received[0].get('price')}")


if __name__ == "__main__":
    main(*sys.argv[1:])

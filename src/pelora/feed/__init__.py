"""A local quote feed: a TLS WebSocket server that speaks the pricing protocol.

The same server backs the tests, the benchmarks and ``python -m pelora.feed``.
It runs on its own thread with its own event loop, so a client under test can
tear down everything on its own loop without taking the server with it.

Quotes come from a synthetic walk per symbol (``start_stream``) or from a
recording made by ``python -m pelora --record`` (``start_replay``).

    server.py     FeedServer, FeedConnection: connections, frames in and out
    requests.py   RequestHandler: what a client's request does (LenientRequests)
    sources.py    QuoteSource; the paced loops of synthetic quotes and of a replay
    faults.py     the fault switches: listening modes, drops, closes, half frames
    live.py       the live feed's behaviours
    synthetic.py  SyntheticQuotes: random-walk quotes per quote type
    recording.py  reading and writing recordings, replay pacing
    tls.py        make_tls: the local CA and server certificates
    frames.py     raw WebSocket frames and frame-kind names
    numbered.py   NumberedQuotes: quotes that carry a sequence number, for loss checks
    serve.py      running the feed for the command line
    __main__.py   the command line's options
"""

from .faults import MODES
from .frames import KINDS, close_payload, frame_kind, ws_frame
from .recording import Recorded, quote_symbol, read_recording, record_line, replay_offsets
from .requests import LenientRequests, RequestHandler
from .server import FeedConnection, FeedObserver, FeedServer
from .sources import QuoteSource
from .synthetic import QUOTE_TYPES, REGULAR_MARKET, SyntheticQuotes, classify
from .tls import DEFAULT_HOSTS, make_tls

__all__ = [
    "DEFAULT_HOSTS", "KINDS", "MODES", "QUOTE_TYPES", "REGULAR_MARKET", "FeedConnection",
    "FeedObserver", "FeedServer", "LenientRequests", "QuoteSource", "Recorded",
    "RequestHandler", "SyntheticQuotes", "classify",
    "close_payload", "frame_kind", "make_tls", "quote_symbol", "read_recording",
    "record_line", "replay_offsets", "ws_frame",
]

"""A local quote feed: a TLS WebSocket server that speaks the pricing protocol.

The same server backs the tests, the benchmarks and ``python -m pelora.feed``.
It runs on its own thread with its own event loop, so a client under test can
tear down everything on its own loop without taking the server with it.

Quotes come from a synthetic walk per symbol (``start_stream``) or from a
recording made by ``python -m pelora --record`` (``start_replay``; the
recording format is ``pelora.recording``).

    server.py     FeedServer, FeedConnection: connections, frames in and out
    requests.py   RequestHandler: what a client's request does (LenientRequests)
    sources.py    QuoteSource; the paced loops of synthetic quotes and of a replay
    faults.py     the fault switches: listening modes, drops, closes, half frames
    live.py       the live feed's behaviours (LiveSettings): the symbol cap,
                  refusals, snapshots, market hours, silence, no bid or ask
    synthetic.py  SyntheticQuotes: random-walk quotes per quote type
    replay.py     replay pacing and the symbol of a recorded frame
    tls.py        make_tls: the local CA and server certificates
    frames.py     raw WebSocket frames
    numbered.py   NumberedQuotes: quotes that carry a sequence number, for loss checks
    serve.py      running the feed for the command line
    __main__.py   the command line's options
"""

from .faults import MODES
from .frames import close_payload, ws_frame
from .live import MARKET_STATES, SYMBOLS_PER_CONNECTION, LiveQuotes, LiveRequests, \
    LiveSettings, Market
from .replay import quote_symbol, replay_offsets
from .requests import LenientRequests, RequestHandler
from .server import FeedConnection, FeedObserver, FeedServer
from .sources import QuoteSource
from .synthetic import QUOTE_TYPES, REGULAR_MARKET, SyntheticQuotes, classify
from .tls import DEFAULT_HOSTS, make_tls

__all__ = [
    "DEFAULT_HOSTS", "MARKET_STATES", "MODES", "QUOTE_TYPES", "REGULAR_MARKET",
    "SYMBOLS_PER_CONNECTION", "FeedConnection", "FeedObserver", "FeedServer",
    "LenientRequests", "LiveQuotes", "LiveRequests", "LiveSettings", "Market",
    "QuoteSource", "RequestHandler",
    "SyntheticQuotes", "classify", "close_payload", "make_tls", "quote_symbol",
    "replay_offsets", "ws_frame",
]

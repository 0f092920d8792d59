"""A long run of many symbols over many connections against a feed that
behaves as the live one does, and keeps failing.

    python -m bench.connections_soak [--seconds 1800] [--out DIR]     (make soak)

The feed runs in a child process. It serves at most 100 symbols a connection
(cumulative, first come first served; the rest silently never served) and
closes the connection of a request it cannot take (a close frame without a
status code), and it makes a numbered quote of every symbol about once a
second whether anyone listens or not (the market ticks on), sending each to
the connections that take it. Every so often it silences one of the client's
connections at random (no quotes, pings still answered), and every few
minutes it restarts: every connection dropped, new ones refused for a few
seconds, then served again.

This process runs ``Connections`` with every symbol (the canary on each
connection, ``silence_timeout`` short), a second client that now and then
sends a request the feed refuses (``{"subscribe":[null]}``), and a sampler of
both processes' memory.

At the end every quote the feed made is matched to what ``Connections``
delivered, per symbol, by its number. A symbol is served while a connection
that took its subscription is open and not silent; the time between two such
spells is a window (the connection was down or silent, and was not yet
replaced). Every quote made outside the windows must have arrived, once and
intact. Writes DIR/soak-connections.json (summary), -symbols.csv (per-symbol
counts), -windows.csv, -samples.csv and .png; exits 1 if a check failed.
"""

from __future__ import annotations

import argparse
import asyncio
import bisect
import contextlib
import csv
import json
import os
import random
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter, defaultdict
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import picows

from bench.procs import add_soak_options, free_port, proc_status
from pelora.feed import FeedConnection, FeedServer, LiveRequests, make_tls
from pelora.feed.requests import Change
from pelora.feed.numbered import is_intact, numbered_fields, sequence

CANARY = "BTC-USD"
# The live feed's per-connection limit: distinct symbols, over all the
# subscribe requests of a connection.
FEED_CAP = 100
BAD_REQUEST = b'{"subscribe":[null]}'
# A quote made this close to the edge of a window may fall on either side:
# it was on the wire when the connection was cut, or made while a new
# subscription was still being applied.
IN_FLIGHT = 1.0
# The spans a connection's end is put down to a restart (s after it).
RESTART_SPAN = 2.0
# No fault in the last this many seconds: every symbol must be streaming again.
QUIET_TAIL = 20.0
# Quotes are made in this many slices a second, so they come spread out.
SLICES = 20


# --- the feed (child process) ------------------------------------------------

class LoggedRequests:
    """The live feed's handling of requests (LiveRequests: the cap and the
    refusals), with every change it lets through, every refusal and every
    connection's end written to the log, which is what the analysis reads."""

    def __init__(self, log: Any, lock: threading.Lock, cap: int = FEED_CAP) -> None:
        self.live = LiveRequests(cap)
        self.log = log
        self.lock = lock  # also held by the thread that writes quote lines
        self.silent: set[int] = set()

    def _write(self, line: str) -> None:
        with self.lock:
            self.log.write(f"{line}\n")

    def changes(self, conn: FeedConnection, payload: bytes) -> list[Change]:
        refused = self.live.refused
        out = self.live.changes(conn, payload)
        if self.live.refused != refused:
            self._write(f"refused {time.monotonic():.4f} {conn.id}")
        for action, symbols in out:
            kind = "sub" if action == "subscribe" else "unsub"
            self._write(f"{kind} {time.monotonic():.4f} {conn.id} {' '.join(symbols)}")
        return out

    def forget(self, conn: FeedConnection) -> None:
        self.live.forget(conn)
        self.silent.discard(conn.id)
        self._write(f"end {time.monotonic():.4f} {conn.id}")

    def silence_one(self, feed: FeedServer, rng: random.Random) -> int | None:
        """Silence a random connection that is being served symbols."""
        candidates = [c for c in feed.connection_ids()
                      if c not in self.silent and self.live.slots(c)]
        rng.shuffle(candidates)
        for conn_id in candidates:
            self._write(f"silent {time.monotonic():.4f} {conn_id}")
            if feed.set_silent(conn_id, True):
                self.silent.add(conn_id)
                return conn_id
        return None


def schedule(period: float, seconds: float) -> list[float]:
    """Half a period in, then every period, none in the quiet tail."""
    if period <= 0:
        return []
    times, t = [], period / 2
    while t < seconds - QUIET_TAIL:
        times.append(t)
        t += period
    return times


def run_feed(args: argparse.Namespace) -> None:
    context, _ = make_tls(args.tls_dir, ["127.0.0.1"])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    lock = threading.Lock()
    log = open(args.log, "w", buffering=1 << 20)
    requests = LoggedRequests(log, lock)
    feed = FeedServer(context, "127.0.0.1", args.port, requests=requests).start()
    print(f"PORT {feed.port}", flush=True)
    start = time.monotonic()
    with lock:
        log.write(f"start {start:.4f}\n")

    def faults() -> None:
        rng = random.Random(args.seed)
        events = sorted([(t, "silence") for t in schedule(args.silence_every, args.seconds)]
                        + [(t, "restart") for t in schedule(args.restart_every, args.seconds)])
        for at, kind in events:
            if stop.wait(max(0.0, start + at - time.monotonic())):
                return
            if kind == "silence":
                requests.silence_one(feed, rng)
                continue
            with lock:
                log.write(f"down {time.monotonic():.4f}\n")
            feed.set_mode("refuse")
            feed.drop()
            if stop.wait(args.down_for):
                return
            feed.set_mode("serve")
            with lock:
                log.write(f"up {time.monotonic():.4f}\n")

    threading.Thread(target=faults, daemon=True).start()
    symbols = [CANARY] + symbol_names(args.symbols)
    slices = [symbols[i::SLICES] for i in range(SLICES)]
    seq = 0
    interval = 1.0 / args.rate / SLICES
    next_tick = time.monotonic()
    while not stop.is_set():
        for part in slices:
            seq_of_part = seq + 1
            for symbol in part:
                sent = feed.push(numbered_fields(symbol, seq_of_part), symbol)
                if symbol != CANARY:
                    with lock:
                        log.write(f"q {time.monotonic():.4f} {symbol} {seq_of_part} {sent}\n")
            next_tick += interval
            if stop.wait(max(0.0, next_tick - time.monotonic())):
                break
        seq += 1
    feed.stop()
    with lock:
        log.write(f"stats {requests.live.capped} {requests.live.refused}\n")
    log.close()


def symbol_names(n: int) -> list[str]:
    return [f"S{i:04}" for i in range(n)]


# --- the client (this process) -------------------------------------------------

class Received:
    """What on_quote got, to a file: what the soak keeps must not show in
    its RSS."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._out = open(path, "w", buffering=1 << 20)
        self.count = 0
        self.corrupted = 0

    def on_quote(self, quote: Any) -> None:
        if is_intact(quote):
            self._out.write(f"{quote['id']} {sequence(quote)}\n")
            self.count += 1
        else:
            self.corrupted += 1

    def read(self) -> Counter[tuple[str, int]]:
        self._out.close()
        with open(self.path) as f:
            return Counter((s, int(n)) for s, n in (line.split() for line in f))


class Refused(picows.WSListener):
    """The second client: sends a request the feed must refuse, and notes
    the close frame it gets back."""

    def __init__(self) -> None:
        self.close_payload: bytes | None = None
        self.ended = asyncio.Event()

    def on_ws_connected(self, transport: picows.WSTransport) -> None:
        transport.send(picows.WSMsgType.TEXT, BAD_REQUEST)

    def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame) -> None:
        if frame.msg_type == picows.WSMsgType.CLOSE:
            self.close_payload = frame.get_payload_as_bytes()
            transport.send(picows.WSMsgType.CLOSE, self.close_payload)
            transport.disconnect()

    def on_ws_disconnected(self, transport: picows.WSTransport) -> None:
        self.ended.set()


async def bad_request(url: str) -> str:
    """One refused request: 'closed without status' is what the live feed does."""
    for _ in range(20):  # the feed may be restarting
        try:
            _, listener = await asyncio.wait_for(
                picows.ws_connect(Refused, url, ssl_context=ssl.create_default_context()), 5)
        except (OSError, TimeoutError, picows.WSError):
            await asyncio.sleep(0.5)
            continue
        try:
            await asyncio.wait_for(listener.ended.wait(), 10)
        except TimeoutError:
            return "not closed"
        if listener.close_payload == b"":
            return "closed without status"
        return f"closed with {listener.close_payload!r}"
    return "no connection"


@dataclass
class Run:
    """What the client side saw, beside the quotes."""

    t0: float = 0.0
    t_stop: float = 0.0
    refusals: list[tuple[float, str]] = field(default_factory=list)
    samples: list[dict[str, float]] = field(default_factory=list)
    stats: dict[str, int] = field(default_factory=dict)
    status: dict[str, Any] = field(default_factory=dict)


async def drive(args: argparse.Namespace, rec: Received, feed_pid: int, url: str) -> Run:
    from pelora import Connections, loop_errors

    run = Run()
    symbols = symbol_names(args.symbols)
    loop = asyncio.get_running_loop()
    # The feed's refusing spell ends TLS handshakes early (see loop_errors).
    loop.set_exception_handler(loop_errors.exception_handler)
    run.t0 = time.monotonic()
    async with Connections(symbols, symbols_per_connection=args.per_connection, canary=CANARY,
                           silence_timeout=args.silence_timeout, on_quote=rec.on_quote) as conns:

        def sample() -> None:
            me, feed = proc_status(), proc_status(feed_pid)
            stats = conns.stats
            run.samples.append({
                "t": round(time.monotonic() - run.t0, 2), "rss_mib": round(me["VmRSS"] / 1024, 1),
                "feed_rss_mib": round(feed["VmRSS"] / 1024, 1),
                "fds": len(os.listdir("/proc/self/fd")), "threads": me["Threads"],
                "connections": stats.connections, "opened": stats.opened,
                "silenced": stats.silenced, "received": rec.count})

        async def sampler() -> None:
            while True:
                sample()
                await asyncio.sleep(args.sample_every)

        async def refuser() -> None:
            for at in schedule(args.bad_every, args.seconds):
                await asyncio.sleep(max(0.0, run.t0 + at - time.monotonic()))
                run.refusals.append((round(time.monotonic() - run.t0, 2), await bad_request(url)))

        tasks = [loop.create_task(sampler()), loop.create_task(refuser())]
        await asyncio.sleep(max(0.0, run.t0 + args.seconds - time.monotonic()))
        run.t_stop = time.monotonic()
        sample()
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        stats = conns.stats
        run.stats = {"connections": stats.connections, "opened": stats.opened,
                     "silenced": stats.silenced, "quotes": stats.quotes, "errors": stats.errors}
        status = conns.status()
        run.status = {"symbols": len(status),
                      "never_quoted": sorted(s for s, st in status.items() if not st.quotes),
                      "per_connection": dict(sorted(Counter(st.connection
                                                            for st in status.values()).items()))}
    return run


def soak(args: argparse.Namespace) -> dict[str, Any]:
    """Runs the feed child and the client for ``args.seconds``; the summary."""
    scratch = Path(tempfile.mkdtemp(prefix="pelora-soak-"))
    try:
        tls_dir = scratch / "tls"
        _, ca_pem = make_tls(tls_dir)
        log_path = scratch / "feed.log"
        feed = subprocess.Popen(
            [sys.executable, "-m", "bench.connections_soak", "--feed", "--tls-dir", str(tls_dir),
             "--log", str(log_path), "--symbols", str(args.symbols), "--rate", str(args.rate),
             "--seconds", str(args.seconds), "--silence-every", str(args.silence_every),
             "--restart-every", str(args.restart_every), "--down-for", str(args.down_for),
             "--seed", str(args.seed), "--port", str(free_port())],
            stdout=subprocess.PIPE, text=True, cwd=Path(__file__).resolve().parent.parent)
        try:
            line = feed.stdout.readline()
            if not line.startswith("PORT "):
                raise RuntimeError(f"soak: the feed did not start: {line!r}")
            host = f"127.0.0.1:{line.split()[1]}"
            rec = Received(scratch / "received.log")
            with _environment(SSL_CERT_FILE=ca_pem, PELORA_FEED_HOST=host):
                run = asyncio.run(drive(args, rec, feed.pid, f"wss://{host}/"))
        finally:
            feed.send_signal(signal.SIGTERM)
            feed.wait(60)
        summary = analyse(log_path, rec.read(), run, args)
        summary["corrupted"] = rec.corrupted
        summary["ok"] = summary["ok"] and rec.corrupted == 0
        return summary
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@contextlib.contextmanager
def _environment(**values: str) -> Iterator[None]:
    """These environment variables set for the block, then put back."""
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


# --- the analysis ------------------------------------------------------------

@dataclass
class Window:
    """A spell in which a symbol was not served: from the end of one
    connection's service of it (or the start) to the next subscription."""

    symbol: str
    start: float
    end: float | None  # None: never served again
    cause: str         # start, silence, restart, closed (by the client or for no known reason)
    conn: int | None   # the connection that stopped serving it


def service_windows(events: list[tuple[str, float, list[str]]], t0: float,
                    symbols: list[str]) -> list[Window]:
    """Every symbol's windows, from the feed's log of subscriptions, ends,
    silences and restarts."""
    serving: dict[str, set[int]] = {s: set() for s in symbols}
    conn_symbols: dict[int, set[str]] = defaultdict(set)
    silent: set[int] = set()
    open_window: dict[str, Window] = {s: Window(s, t0, None, "start", None) for s in symbols}
    windows: list[Window] = []
    last_down = -1e9

    def stop_serving(conn: int, t: float, cause: str) -> None:
        for s in conn_symbols.get(conn, ()):
            holders = serving.get(s)
            if holders is None or conn not in holders:
                continue
            holders.discard(conn)
            if not holders:
                open_window[s] = Window(s, t, None, cause, conn)

    for kind, t, rest in events:
        if kind == "down":
            last_down = t
        elif kind == "sub":
            conn = int(rest[0])
            for s in rest[1:]:
                conn_symbols[conn].add(s)
                if s in serving and conn not in silent:
                    if not serving[s]:
                        w = open_window.pop(s)
                        w.end = t
                        windows.append(w)
                    serving[s].add(conn)
        elif kind == "unsub":
            conn = int(rest[0])
            gone = set(rest[1:])
            for s in gone:
                if s in serving and conn in serving[s]:
                    serving[s].discard(conn)
                    if not serving[s]:
                        open_window[s] = Window(s, t, None, "unsubscribed", conn)
            conn_symbols[conn] -= gone
        elif kind == "silent":
            conn = int(rest[0])
            silent.add(conn)
            stop_serving(conn, t, "silence")
        elif kind == "end":
            conn = int(rest[0])
            cause = "restart" if t - last_down <= RESTART_SPAN else "closed"
            stop_serving(conn, t, cause)
            conn_symbols.pop(conn, None)
            silent.discard(conn)
    windows.extend(open_window.values())
    return windows


def _spread(values: list[float]) -> dict[str, float] | None:
    if not values:
        return None
    return {"n": len(values), "min": round(min(values), 3),
            "median": round(statistics.median(values), 3), "max": round(max(values), 3)}


def analyse(log_path: Path, got: Counter[tuple[str, int]], run: Run,
            args: argparse.Namespace) -> dict[str, Any]:
    symbols = symbol_names(args.symbols)
    made: dict[str, list[tuple[float, int, int]]] = defaultdict(list)  # symbol: (t, seq, sent)
    events: list[tuple[str, float, list[str]]] = []
    downs: list[float] = []
    silences: list[tuple[float, int]] = []
    refused_by_feed = capped = 0
    with open(log_path) as f:
        for line in f:
            kind, *rest = line.split()
            if kind == "q":
                made[rest[1]].append((float(rest[0]), int(rest[2]), int(rest[3])))
            elif kind == "stats":
                capped, refused_by_feed = int(rest[0]), int(rest[1])
            elif kind in ("sub", "unsub", "end", "silent", "down", "up"):
                t = float(rest[0])
                events.append((kind, t, rest[1:]))
                if kind == "down":
                    downs.append(t)
                elif kind == "silent":
                    silences.append((t, int(rest[1])))
    # What happens after the client stops (its own closes) is not the soak's.
    events = sorted((e for e in events if e[1] <= run.t_stop), key=lambda e: e[1])
    horizon = run.t_stop - IN_FLIGHT  # quotes made later may not have been read
    windows = service_windows(events, run.t0, symbols)
    by_symbol: dict[str, list[Window]] = defaultdict(list)
    for w in windows:
        by_symbol[w.symbol].append(w)

    rows = []
    lost_outside_examples = []
    for s in symbols:
        spans = sorted((w.start - IN_FLIGHT, (w.end if w.end is not None else 1e18) + IN_FLIGHT)
                       for w in by_symbol[s])
        starts = [a for a, _ in spans]

        def in_window(t: float) -> bool:
            # Widened by IN_FLIGHT, neighbours may overlap: look at the last few.
            i = bisect.bisect_right(starts, t)
            return any(a <= t <= b for a, b in spans[max(0, i - 3):i])

        counted = [(t, n, sent) for t, n, sent in made.get(s, ()) if run.t0 <= t <= horizon]
        row = {"symbol": s, "made": len(counted), "sent": sum(1 for *_, sent in counted if sent),
               "received": 0, "missed_in_windows": 0, "lost_outside_windows": 0,
               "duplicates": 0, "windows": len(by_symbol[s]), "last_received_made_at": None}
        last = None
        for t, n, sent in counted:
            if got.get((s, n)):
                row["received"] += 1
                last = t
            elif in_window(t):
                row["missed_in_windows"] += 1
            else:
                row["lost_outside_windows"] += 1
                if len(lost_outside_examples) < 10:
                    lost_outside_examples.append((s, n, round(t - run.t0, 3), sent))
        row["last_received_made_at"] = None if last is None else round(last - run.t0, 2)
        rows.append(row)

    made_keys = {(s, n) for s, qs in made.items() for _, n, _ in qs}
    duplicates = Counter()
    for (s, _), c in got.items():
        if c > 1:
            duplicates[s] += c - 1
    for row in rows:
        row["duplicates"] = duplicates.get(row["symbol"], 0)
    received_never_made = sum(1 for key in got if key not in made_keys)
    # Every symbol must have streamed again in the quiet tail.
    tail_from = run.t_stop - run.t0 - QUIET_TAIL / 2
    stale = [r["symbol"] for r in rows
             if r["last_received_made_at"] is None or r["last_received_made_at"] < tail_from]
    never_served_again = [w for w in windows if w.end is None]

    def lengths(cause: str) -> list[float]:
        return [w.end - w.start for w in windows if w.cause == cause and w.end is not None]

    # Per fault: how long its symbols went unserved (the longest of them).
    silence_events = []
    for t, conn in silences:
        ws = [w for w in windows if w.cause == "silence" and w.conn == conn and w.end is not None]
        if ws:
            silence_events.append({"at_s": round(t - run.t0, 2), "conn": conn, "symbols": len(ws),
                                   "unserved_s": round(max(w.end - w.start for w in ws), 3)})
    restart_events = []
    for t in downs:
        ws = [w for w in windows if w.cause == "restart" and 0 <= w.start - t <= RESTART_SPAN
              and w.end is not None]
        if ws:
            restart_events.append({"at_s": round(t - run.t0, 2), "symbols": len(ws),
                                   "unserved_s": round(max(w.end - w.start for w in ws), 3)})
    per_symbol = {key: _spread([float(r[key]) for r in rows])
                  for key in ("made", "sent", "received", "missed_in_windows")}
    summary: dict[str, Any] = {
        "seconds": args.seconds, "symbols": args.symbols,
        "silence_timeout_s": args.silence_timeout, "down_for_s": args.down_for,
        "quotes_made": sum(r["made"] for r in rows),
        "quotes_sent": sum(r["sent"] for r in rows),
        "quotes_received": sum(r["received"] for r in rows),
        "missed_in_windows": sum(r["missed_in_windows"] for r in rows),
        "lost_outside_windows": sum(r["lost_outside_windows"] for r in rows),
        "lost_outside_examples": lost_outside_examples,
        "duplicates": sum(duplicates.values()),
        "received_never_made": received_never_made,
        "per_symbol": per_symbol,
        "symbols_stale_at_end": stale[:20], "symbols_stale_count": len(stale),
        "never_served_again": len(never_served_again),
        "capped_by_feed": capped,
        "windows": {cause: _spread(lengths(cause))
                    for cause in ("start", "silence", "restart", "closed", "unsubscribed")},
        "silences": silence_events, "restarts": restart_events,
        "bad_requests": {"sent": len(run.refusals), "refused_by_feed": refused_by_feed,
                         "outcomes": dict(Counter(o for _, o in run.refusals))},
        "connections": run.stats, "status": run.status,
        "rss_mib": _spread([s["rss_mib"] for s in run.samples[1:] or run.samples]),
        "feed_rss_mib": _spread([s["feed_rss_mib"] for s in run.samples[1:] or run.samples]),
    }
    summary["ok"] = (summary["lost_outside_windows"] == 0 and summary["duplicates"] == 0
                     and received_never_made == 0 and not stale and not never_served_again
                     and capped == 0 and not run.status.get("never_quoted")
                     and all(o == "closed without status" for _, o in run.refusals))
    summary["_rows"] = rows
    summary["_windows"] = windows
    summary["_samples"] = run.samples
    summary["_t0"] = run.t0
    return summary


# --- output ------------------------------------------------------------------

def write_results(out: Path, summary: dict[str, Any]) -> None:
    out.mkdir(parents=True, exist_ok=True)
    rows, windows, samples, t0 = (summary.pop(k) for k in ("_rows", "_windows", "_samples", "_t0"))
    (out / "soak-connections.json").write_text(json.dumps(summary, indent=2) + "\n")
    for name, table in (("symbols", rows), ("samples", samples)):
        with open(out / f"soak-connections-{name}.csv", "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(table[0]))
            writer.writeheader()
            writer.writerows(table)
    with open(out / "soak-connections-windows.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["symbol", "cause", "conn", "start_s", "length_s"])
        for w in sorted(windows, key=lambda w: (w.start, w.symbol)):
            writer.writerow([w.symbol, w.cause, w.conn, round(w.start - t0, 3),
                             "" if w.end is None else round(w.end - w.start, 3)])
    plot(out / "soak-connections.png", samples, summary)


def plot(path: Path, samples: list[dict[str, float]], summary: dict[str, Any]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = [s["t"] / 60 for s in samples]
    fig, axes = plt.subplots(3, 1, figsize=(9, 7.5), sharex=True)
    axes[0].plot(t, [s["rss_mib"] for s in samples], lw=1.2, label="client")
    axes[0].plot(t, [s["feed_rss_mib"] for s in samples], lw=1.2, label="feed")
    axes[0].set_ylabel("RSS (MiB)")
    axes[0].set_ylim(bottom=0)
    axes[0].legend(loc="lower right")
    rate = [0.0] + [(b["received"] - a["received"]) / max(b["t"] - a["t"], 1e-9)
                    for a, b in zip(samples, samples[1:])]
    axes[1].plot(t, rate, lw=0.8)
    axes[1].set_ylabel("quotes/s delivered")
    axes[1].set_ylim(bottom=0)
    axes[2].plot(t, [s["opened"] for s in samples], lw=1.2, label="opened")
    axes[2].plot(t, [s["silenced"] for s in samples], lw=1.2, label="reopened for silence")
    axes[2].set_ylabel("connections")
    axes[2].set_xlabel("minutes")
    axes[2].legend(loc="upper left")
    for ev in summary["silences"]:
        for ax in axes:
            ax.axvline(ev["at_s"] / 60, color="0.75", lw=0.6, zorder=0)
    for ev in summary["restarts"]:
        for ax in axes:
            ax.axvline(ev["at_s"] / 60, color="red", lw=0.6, zorder=0)
    fig.suptitle(f"soak through Connections: {summary['seconds'] / 60:g} min, "
                 f"{summary['symbols']:,} symbols, {summary['quotes_received']:,} quotes; "
                 f"silences (grey), restarts (red)", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 1800)))
    ap.add_argument("--out", type=Path, default=Path(os.environ.get("SOAK_OUT", "bench/results")))
    ap.add_argument("--symbols", type=int, default=1000)
    ap.add_argument("--per-connection", type=int, default=FEED_CAP,
                    help="Connections' symbols_per_connection (the canary counted)")
    ap.add_argument("--rate", type=float, default=1.0, help="quotes per second per symbol")
    ap.add_argument("--silence-timeout", type=float, default=5.0)
    ap.add_argument("--silence-every", type=float, default=45.0,
                    help="seconds between two silenced connections")
    ap.add_argument("--restart-every", type=float, default=300.0)
    ap.add_argument("--down-for", type=float, default=5.0, help="seconds the feed refuses")
    ap.add_argument("--bad-every", type=float, default=60.0,
                    help="seconds between two refused requests of the second client")
    add_soak_options(ap)
    return ap


def main() -> int:
    args = parser().parse_args()
    if args.feed:
        run_feed(args)
        return 0
    print(f"soak: {args.seconds:g} s, {args.symbols} symbols at {args.rate:g}/s, "
          f"silence_timeout {args.silence_timeout:g} s; results in {args.out}", flush=True)
    summary = soak(args)
    write_results(args.out, summary)
    print(json.dumps(summary, indent=2))
    return 0 if summary["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())

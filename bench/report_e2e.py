"""The end-to-end part of the report: contenders side by side, latency,
fidelity, big frames and the targets they are held to. Called by
bench/report.py with the CSVs of one run."""

from __future__ import annotations

import collections
import csv
import statistics
from pathlib import Path

LABELS = {
    "pelora-async": "pelora, `async def` callback (a task per quote)",
    "pelora-plain": "pelora, plain-function callback",
    "pelora-guest": "pelora, plain-function callback, guest client (`guest=True`, `asyncio.run`)",
    "pelora-eager": "pelora, `async def` callback, `asyncio.eager_task_factory`",
    "pelora-uvloop": "pelora, `async def` callback, on uvloop",
    "stream-async": "pelora.stream(), `async for`",
    "stream-sync": "pelora.stream(), `for`",
    "yfinance": "yfinance `AsyncWebSocket` (websockets + protobuf + MessageToDict)",
    "stack": "websockets + json + base64 + protobuf (upb) + MessageToDict, hand-built",
    "floor": "floor: bare picows listener, the same handler with one constant dict, no decoding",
}
PELORA = [c for c in LABELS if c.startswith(("pelora", "stream"))]
FAST_PELORA = ["pelora-plain", "stream-async", "stream-sync"]  # held to 20x
OUTCOME_SHORT = {
    "missing": "missing", "message lost": "message lost", "int64 as str": "int as str",
    "float32 exact": "float32 exact value", "float32 shortest": "float32 shortest decimal",
    "float other": "float changed", "text replaced": "U+FFFD", "list cut": "list cut", "other": "changed",
}


def read(path: Path) -> list[dict]:
    if not path.exists():
        return []
    with open(path, newline="") as f:
        return [r for r in csv.DictReader(f) if any(r.values())]


def med(values) -> float | None:
    values = list(values)
    return statistics.median(values) if values else None


def fx(v: float | None) -> str:
    if v is None:
        return ""
    return f"{v:.2f}x" if v < 1 else f"{v:.1f}x" if v < 100 else f"{v:.0f}x"


def signed(v: float | None) -> str:
    return "" if v is None else f"{v:+.2f}"


class Rounds:
    """Rows of one CSV keyed by contender and round."""

    def __init__(self, rows: list[dict]) -> None:
        self.by: dict[str, dict[int, dict]] = collections.defaultdict(dict)
        for r in rows:
            self.by[r["client"]][int(r["round"])] = r

    def has(self, c: str) -> bool:
        return c in self.by

    def median(self, c: str, key: str) -> float | None:
        return med(float(r[key]) for r in self.by.get(c, {}).values())

    def ratio(self, a: str, b: str, key: str) -> float | None:
        """Median over rounds of a/b measured in the same round."""
        if a not in self.by or b not in self.by:
            return None
        return med(float(self.by[a][k][key]) / float(self.by[b][k][key])
                   for k in self.by[a] if k in self.by[b] and float(self.by[b][k][key]))

    def diff(self, a: str, b: str, key: str) -> float | None:
        if a not in self.by or b not in self.by:
            return None
        return med(float(self.by[a][k][key]) - float(self.by[b][k][key]) for k in self.by[a] if k in self.by[b])


def contender_tables(res: Path) -> list[str]:
    t = Rounds(read(res / "e2e.csv"))
    if not t.by:
        return []
    rounds = max(len(v) for v in t.by.values())
    out = ["", f"### End to end: contenders side by side ({rounds} rounds, each contender in its own "
           "process, a fresh random order per round)", "",
           "Quotes of the mixed corpus from the local TLS feed as fast as the contender takes them; "
           "each run lasts a few seconds. Ratios are medians of the ratios within one round.", "",
           "| contender | quotes/s | CPU µs per quote | peak RSS MiB | quotes/s vs yfinance | CPU vs yfinance "
           "| quotes/s vs floor | CPU µs − floor's | quotes/s vs hand-built stack | gen-0 GCs per 10k quotes "
           "| GC share of CPU |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for c in LABELS:
        if not t.has(c):
            continue
        qps, cpu, rss = t.median(c, "qps"), t.median(c, "cpu_us_per_quote"), t.median(c, "maxrss_kib")
        gc0 = med(float(r["gc_gen0"]) / float(r["quotes"]) * 1e4 for r in t.by[c].values())
        gcs = med(float(r["gc_seconds"]) / float(r["cpu_seconds"]) for r in t.by[c].values()
                  if float(r["cpu_seconds"]))
        out.append(f"| {LABELS[c]} | {qps:,.0f} | {cpu:.2f} | {rss / 1024:.1f} | "
                   f"{fx(t.ratio(c, 'yfinance', 'qps'))} | {fx(t.ratio(c, 'yfinance', 'cpu_us_per_quote'))} | "
                   f"{fx(t.ratio(c, 'floor', 'qps'))} | {signed(t.diff(c, 'floor', 'cpu_us_per_quote'))} | "
                   f"{fx(t.ratio(c, 'stack', 'qps'))} | {gc0:.1f} | {gcs:.1%} |")
    skipped = [r for r in read(res / "e2e_skipped.csv") if r.get("client")]
    if skipped:
        out += ["", "Not in this run: " + "; ".join(f"{LABELS.get(r['client'], r['client'])}: {r['reason']}"
                                                    for r in skipped) + "."]
    return out


def paced(res: Path) -> dict[int, Rounds]:
    """latency.csv by rate (quotes/s); rows from before the rate column are
    the 1,000 quotes/s runs."""
    by: dict[int, list[dict]] = collections.defaultdict(list)
    for r in read(res / "latency.csv"):
        by[int(r.get("rate") or 1000)].append(r)
    return {rate: Rounds(rows) for rate, rows in sorted(by.items())}


def latency_tables(res: Path) -> list[str]:
    feed = read(res / "feed_send.csv")
    out = []
    for rate, t in paced(res).items():
        rounds = max(len(v) for v in t.by.values())
        quotes = next(iter(next(iter(t.by.values())).values()))["quotes"]
        out += ["", f"### Paced at {rate:,} quotes/s, one quote a frame ({int(quotes) + 1:,} quotes per run, "
                f"{rounds} rounds)", "",
                "Latency from the feed's send to user code, in µs: the feed stamps each frame with "
                "`time.monotonic_ns()` just before it builds and sends it (in the quote's `time` field, and in "
                "a `sent` member in front of the envelope for the floor, which decodes nothing); the contender "
                "subtracts the stamp from `time.monotonic_ns()` in its callback or loop body. So each figure "
                "includes the feed's own send (the last row). CPU per quote is the contender process's, over "
                "the run: at a steady pace most of it is the loop's wake-up, TLS and framing per frame.", "",
                "| contender | CPU µs per quote | p50 | p99 | p99.9 | max | CPU vs yfinance | CPU vs floor "
                "| p50 − floor's p50 | p50 vs yfinance | p99 vs yfinance | p99.9 vs yfinance | peak RSS MiB |",
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for c in LABELS:
            if not t.has(c):
                continue
            cpu = t.median(c, "cpu_us_per_quote") if "cpu_us_per_quote" in next(iter(t.by[c].values())) else None
            cells = [f"{t.median(c, k):,.0f}" for k in ("p50_us", "p99_us", "p999_us", "max_us")]
            cells += ["" if cpu is None else fx(t.ratio(c, other, "cpu_us_per_quote")) for other in ("yfinance", "floor")]
            d = t.diff(c, "floor", "p50_us")
            out.append(f"| {LABELS[c]} | {'' if cpu is None else f'{cpu:.1f}'} | " + " | ".join(cells) + " | "
                       f"{'' if d is None else f'{d:+,.0f}'} | "
                       f"{fx(t.ratio(c, 'yfinance', 'p50_us'))} | {fx(t.ratio(c, 'yfinance', 'p99_us'))} | "
                       f"{fx(t.ratio(c, 'yfinance', 'p999_us'))} | {t.median(c, 'maxrss_kib') / 1024:.1f} |")
        sends = [r for r in feed if int(r.get("rate") or 1000) == rate]
        if sends:
            out.append(f"| *the feed's send: stamp, build the frame, hand it to TLS* | | "
                       f"{med(float(r['p50_us']) for r in sends):,.0f} | "
                       f"{med(float(r['p99_us']) for r in sends):,.0f} | "
                       f"| {max(float(r['max_us']) for r in sends):,.0f} | | | | | | | |")
    return out


def fidelity_tables(res: Path) -> list[str]:
    rows = read(res / "fidelity.csv")
    if not rows:
        return []
    contenders = list(dict.fromkeys(r["contender"] for r in rows))
    sent: dict[tuple, int] = collections.Counter()
    cells: dict[tuple, list[str]] = collections.defaultdict(list)
    for r in rows:
        key = (r["corpus"], r["field"])
        if r["contender"] == contenders[0]:
            sent[key] += int(r["count"])
        if r["outcome"] != "exact":
            cells[(key, r["contender"])].append(f"{r['count']} {OUTCOME_SHORT.get(r['outcome'], r['outcome'])}")
    out = ["", "### Fidelity: what each contender's dicts lose or change against the values sent", "",
           "The same frames through each contender's decode step (bench/fidelity.py). `mixed` is the "
           "corpus above (64 quotes); `edges` are six messages with zero values, every field, 64-bit "
           "extremes, NaN and infinities, text that is not UTF-8 and 20 indices. Counts of the field's "
           "occurrences; blank means kept as sent. A source float the feed writes as float32 can come "
           "back as the float32 value itself (widened exactly) or as its shortest decimal; neither is "
           "the source double.", "",
           "| corpus | field | sent | " + " | ".join(contenders) + " |",
           "|---|---|---:|" + "---|" * len(contenders)]
    for (corpus, field), n in sent.items():
        line = [", ".join(cells.get(((corpus, field), c), [])) for c in contenders]
        if any(line):
            out.append(f"| {corpus} | `{field}` | {n} | " + " | ".join(line) + " |")
    return out


def big_frames(res: Path, decode) -> list[str]:
    out = []
    if decode is not None and decode.case_ids("size"):
        cases = decode.case_ids("size")
        lo, hi = cases[-3], cases[-1]  # 1 KiB and 16 KiB strings
        b_lo = float(decode.cases[("size", lo)]["mean_bytes"])
        b_hi = float(decode.cases[("size", hi)]["mean_bytes"])
        slope = lambda cid: (decode.median("size", hi, cid) - decode.median("size", lo, cid)) / (b_hi - b_lo)  # noqa: E731
        out += ["", "### Big frames", "",
                f"Growth of the cost per frame byte from {b_lo:,.0f}- to {b_hi:,.0f}-byte frames (the size "
                "sweep above): pelora frame -> dict "
                f"**{slope('pelora_dict'):.2f} ns/B**, orjson.loads {slope('orjson'):.2f} ns/B, the fresh-values "
                f"floor {slope('floor_fresh'):.2f} ns/B. At a {hi}-byte string ({b_hi:,.0f}-byte frame) pelora "
                f"frame -> dict takes **{fx(decode.ratio('size', hi, 'pelora_dict', 'orjson'))}** the time of "
                "orjson.loads of the same dict (median of per-round ratios)."]
    speed = res / "core_speed.txt"
    if speed.exists():
        out += ["", "The envelope scan and each base64 path alone (bench/core_speed.sh, C++, best of 7 "
                "batches; ns per call and per frame byte; `\\/` = every '/' escaped):", "", "```",
                speed.read_text().strip(), "```"]
    return out


def targets(res: Path, decode) -> list[str]:
    t = Rounds(read(res / "e2e.csv"))
    lat = paced(res).get(1000, Rounds([]))
    rows = []

    def best(cands, key, against, pick=max):
        got = [(t.ratio(c, against, key), c) for c in cands if t.has(c) and t.has(against)]
        got = [g for g in got if g[0] is not None]
        return pick(got) if got else (None, None)

    r, c = best(FAST_PELORA, "qps", "yfinance")
    rows.append(("pelora (plain callback or stream) >= 20x yfinance's quotes/s",
                 f"{fx(r)} ({c})" if r else "not measured: " + ", ".join(FAST_PELORA) + " not in the run",
                 r is not None and r >= 20))
    if c:
        cr = t.ratio(c, "yfinance", "cpu_us_per_quote")
        rows.append(("... at <= 1/10 of yfinance's CPU per quote", f"{fx(cr)} ({c})", cr is not None and cr <= 0.1))
    r = t.ratio("pelora-async", "yfinance", "qps")
    rows.append(("pelora with an `async def` callback >= 10x yfinance's quotes/s", fx(r), r is not None and r >= 10))
    for c in ("pelora-async", "pelora-plain", "pelora-uvloop"):
        if lat.has(c):
            p50, p99 = lat.ratio(c, "yfinance", "p50_us"), lat.ratio(c, "yfinance", "p99_us")
            rows.append((f"latency p50 and p99 <= 0.5x yfinance's ({c})", f"p50 {fx(p50)}, p99 {fx(p99)}",
                         p50 is not None and p99 is not None and p50 <= 0.5 and p99 <= 0.5))
            d = lat.diff(c, "floor", "p50_us")
            rows.append((f"latency p50 within 30 µs of the floor's ({c})",
                         "" if d is None else f"{d:+.0f} µs", d is not None and d <= 30))
    d = t.diff("pelora-plain", "floor", "cpu_us_per_quote")
    rows.append(("plain callback's CPU per quote at most the floor's + 2 µs (burst)",
                 "" if d is None else f"{d:+.2f} µs", d is not None and d <= 2))
    for c, share in (("stream-async", 0.9), ("stream-sync", 0.7)):
        r = t.ratio(c, "pelora-plain", "qps")
        rows.append((f"{c} >= {share}x the plain callback's burst quotes/s", fx(r),
                     r is not None and r >= share))
    for rate, table in paced(res).items():
        limit = {1000: 0.35, 10000: 0.5}.get(rate)
        for c in ("pelora-plain", "pelora-async", "pelora-guest", "stream-async", "stream-sync"):
            if not table.has(c) or "cpu_us_per_quote" not in next(iter(table.by[c].values())):
                continue
            r = table.ratio(c, "yfinance", "cpu_us_per_quote")
            if limit is not None:
                rows.append((f"CPU per quote <= {limit}x yfinance's at {rate:,} quotes/s ({c})", fx(r),
                             r is not None and r <= limit))
            if rate == 1000:
                r = table.ratio(c, "yfinance", "p999_us")
                rows.append((f"p99.9 latency <= 0.6x yfinance's at 1,000 quotes/s ({c})", fx(r),
                             r is not None and r <= 0.6))
    if decode is not None and decode.case_ids("size"):
        cases = decode.case_ids("size")
        lo, hi = cases[-3], cases[-1]
        db = float(decode.cases[("size", hi)]["mean_bytes"]) - float(decode.cases[("size", lo)]["mean_bytes"])
        s = (decode.median("size", hi, "pelora_dict") - decode.median("size", lo, "pelora_dict")) / db
        rows.append(("big frames: slope <= 0.5 ns per byte", f"{s:.2f} ns/B", s <= 0.5))
        r = decode.ratio("size", hi, "pelora_dict", "orjson")
        rows.append(("16 KiB frame -> dict no slower than orjson.loads of the same dict", fx(r), r is not None and r <= 1))
    for table, where in ((lat, "at 1,000 quotes/s"), (t, "at full speed")):
        rss = [(table.median(c, "maxrss_kib"), c) for c in PELORA if table.has(c)]
        y = table.median("yfinance", "maxrss_kib") if table.has("yfinance") else None
        if rss and y:
            worst = max(rss)
            rows.append((f"peak RSS below yfinance's, {where}", f"largest pelora {worst[0] / 1024:.1f} MiB "
                         f"({worst[1]}) against {y / 1024:.1f} MiB", worst[0] < y))
    out = ["", "### Targets of the second round (ratios measured in this run)", "",
           "| target | measured | met? |", "|---|---|---|"]
    out += [f"| {a} | {b} | {'yes' if ok else 'no'} |" for a, b, ok in rows]
    return out


def plots(res: Path) -> list[str]:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    made = []
    t = Rounds(read(res / "e2e.csv"))
    clients = [c for c in LABELS if t.has(c)]
    if clients:
        fig, (a1, a2) = plt.subplots(1, 2, figsize=(12, 4.5))
        colors = ["#1f77b4" if c in PELORA else "#d62728" if c in ("yfinance", "stack") else "#2ca02c"
                  for c in clients]
        a1.barh(clients, [t.median(c, "qps") for c in clients], color=colors)
        a1.set_xscale("log")
        a1.set_title("quotes/s delivered to user code (log)")
        a2.barh(clients, [t.median(c, "cpu_us_per_quote") for c in clients], color=colors)
        a2.set_xscale("log")
        a2.set_title("CPU µs per quote (log)")
        for a in (a1, a2):
            a.invert_yaxis()
            a.grid(axis="x", which="both", alpha=0.3)
        fig.tight_layout()
        fig.savefig(res / "e2e.png", dpi=110)
        plt.close(fig)
        made.append("e2e.png")
    lat = paced(res).get(1000, Rounds([]))
    clients = [c for c in LABELS if lat.has(c)]
    if clients:
        fig, ax = plt.subplots(figsize=(10, 4.5))
        keys = [("p50_us", "p50"), ("p99_us", "p99"), ("p999_us", "p99.9")]
        width = 0.8 / len(keys)
        for i, (k, label) in enumerate(keys):
            ax.barh([y + i * width for y in range(len(clients))], [lat.median(c, k) for c in clients],
                    height=width, label=label)
        ax.set_yticks([y + 0.4 - width / 2 for y in range(len(clients))])
        ax.set_yticklabels(clients)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel("µs from the feed's send to user code (log)")
        ax.set_title("Latency at 1,000 quotes/s")
        ax.legend()
        ax.grid(axis="x", which="both", alpha=0.3)
        fig.tight_layout()
        fig.savefig(res / "latency.png", dpi=110)
        plt.close(fig)
        made.append("latency.png")
    return made


def sections(res: Path, decode) -> list[str]:
    return (targets(res, decode) + contender_tables(res) + latency_tables(res) + fidelity_tables(res)
            + big_frames(res, decode))

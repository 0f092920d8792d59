"""Tables and plots from the CSVs of one benchmark run.

    python -m bench.report RESULTS_DIR [--doc docs/performance.md]

Writes RESULTS_DIR/summary.md and the PNG plots; with --doc, replaces the
part of that file between the bench:begin and bench:end markers with the
summary. Medians over rounds; every ratio is the median of the ratios taken
within one round, side by side.
"""

from __future__ import annotations

import argparse
import collections
import csv
import platform
import re
import statistics
import subprocess
import sys
from pathlib import Path

from . import report_e2e
from .contenders import LABELS, REFERENCE

KINDS = ["equity", "crypto", "option", "indices", "mixed"]
TABLE_IDS = ["pelora_dict", "pelora_short", "pelora_task", "pelora_run", "pelora_eager_run", "pelora_dispatch",
             "stack_dict", "stack_pb", "floor_build", "floor_fresh", "orjson"]
GROWTH_IDS = ["pelora_dict", "pelora_run", "stack_dict", "stack_pb", "floor_build", "floor_fresh",
              "orjson"]
COLORS = {"pelora_dict": "#1f77b4", "pelora_run": "#aec7e8", "pelora_task": "#6baed6",
          "pelora_eager_run": "#9edae5", "pelora_dispatch": "#c7c7c7", "stack_dict": "#d62728",
          "stack_pb": "#ff9896", "floor_build": "#2ca02c", "floor_fresh": "#98df8a",
          "orjson": "#9467bd"}
BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"


def read(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def med(values) -> float:
    return statistics.median(values)


class Decode:
    def __init__(self, rows: list[dict], cases: list[dict]) -> None:
        # (suite, case, contender) -> {round: ns}
        self.ns: dict[tuple, dict[int, float]] = collections.defaultdict(dict)
        for r in rows:
            self.ns[(r["suite"], r["case"], r["contender"])][int(r["round"])] = float(r["ns_per_msg"])
        self.cases = {(c["suite"], c["case"]): c for c in cases}

    def median(self, suite: str, case: str, cid: str) -> float | None:
        v = self.ns.get((suite, case, cid))
        return med(v.values()) if v else None

    def ratio(self, suite: str, case: str, num: str, den: str) -> float | None:
        a, b = self.ns.get((suite, case, num)), self.ns.get((suite, case, den))
        if not a or not b:
            return None
        return med([a[r] / b[r] for r in a if r in b])

    def case_ids(self, suite: str) -> list[str]:
        seen = dict.fromkeys(c for s, c in self.cases if s == suite)
        return list(seen)


def fmt_ns(v: float | None) -> str:
    if v is None:
        return ""
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def fmt_x(v: float | None) -> str:
    if v is None:
        return ""
    if v < 1:
        return f"{v:.2f}x"
    return f"{v:.1f}x" if v < 100 else f"{v:.0f}x"


def version_of(dist: str) -> str:
    from importlib import metadata
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def machine() -> list[str]:
    model = "unknown"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    import google.protobuf
    import orjson
    import picows
    from google.protobuf.internal import api_implementation
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    import datetime
    return [
        f"- Run: {datetime.date.today().isoformat()}",
        f"- CPU: {model}, nproc {nproc}; {platform.system()} {platform.release()}",
        f"- Python {platform.python_version()}; picows {picows.__version__}, "
        f"orjson {orjson.__version__}, protobuf {google.protobuf.__version__} "
        f"(backend {api_implementation.Type()})",
        "- Contenders' libraries: " + ", ".join(f"{name} {version_of(name)}" for name in ("yfinance", "websockets", "uvloop")),
    ]


def decode_tables(d: Decode) -> list[str]:
    out = ["### Decode: ns per message (median over rounds)", "",
           "| contender | " + " | ".join(KINDS) + " | x pelora, mixed |",
           "|---|" + "---:|" * (len(KINDS) + 1)]
    for cid in TABLE_IDS:
        if all(d.median("corpus", k, cid) is None for k in KINDS):
            continue  # a contender added after these results were taken
        cells = [fmt_ns(d.median("corpus", k, cid)) for k in KINDS]
        out.append(f"| {LABELS[cid]} | " + " | ".join(cells) + f" | {fmt_x(d.ratio('corpus', 'mixed', cid, REFERENCE))} |")
    sizes = [d.cases.get(("corpus", k), {}) for k in KINDS]
    out.append("| *fields per message* | " + " | ".join(c.get("mean_fields", "") for c in sizes) + " | |")
    out.append("| *bytes per frame* | " + " | ".join(c.get("mean_bytes", "") for c in sizes) + " | |")
    out += ["", "### Decode: ratios measured side by side (median of per-round ratios)", "",
            "| ratio | " + " | ".join(KINDS) + " | target |", "|---|" + "---:|" * (len(KINDS) + 1)]
    for label, num, den, target in [
        ("MessageToDict path / pelora frame -> dict", "stack_dict", "pelora_dict", ">= 30x"),
        ("MessageToDict path / pelora frame -> callback ran (task)", "stack_dict", "pelora_run", ""),
        ("protobuf message only / pelora frame -> dict", "stack_pb", "pelora_dict", ""),
        ("pelora frame -> dict / C floor, ready objects", "pelora_dict", "floor_build", "<= 1.5x"),
        ("pelora frame -> dict / C floor, fresh values", "pelora_dict", "floor_fresh", ""),
        ("pelora frame -> dict / orjson.loads", "pelora_dict", "orjson", ""),
        ("pelora short_floats=True / frame -> dict", "pelora_short", "pelora_dict", ""),
        ("pelora frame -> task / frame -> dict", "pelora_task", "pelora_dict", ""),
        ("pelora frame -> callback ran / frame -> dict", "pelora_run", "pelora_dict", ""),
        ("pelora eager factory / default loop (callback ran)", "pelora_eager_run", "pelora_run", ""),
    ]:
        ratios = [d.ratio("corpus", k, num, den) for k in KINDS]
        if all(r is None for r in ratios):
            continue
        out.append(f"| {label} | " + " | ".join(map(fmt_x, ratios)) + f" | {target} |")
    return out


def growth_tables(d: Decode) -> list[str]:
    out = ["", "### Growth: ns per message against the fields present", "",
           "| fields | bytes | " + " | ".join(GROWTH_IDS) + " | stack_dict / pelora_dict |",
           "|---:|---:|" + "---:|" * (len(GROWTH_IDS) + 1)]
    for case in d.case_ids("fields"):
        cells = [fmt_ns(d.median("fields", case, c)) for c in GROWTH_IDS]
        out.append(f"| {case} | {d.cases[('fields', case)]['mean_bytes']} | " + " | ".join(cells)
                   + f" | {fmt_x(d.ratio('fields', case, 'stack_dict', 'pelora_dict'))} |")
    out += ["", "### Growth: ns per message against the frame size (id, price, time and a long "
            "`components` string)", "",
            "| string bytes | frame bytes | " + " | ".join(GROWTH_IDS) + " |",
            "|---:|---:|" + "---:|" * len(GROWTH_IDS)]
    for case in d.case_ids("size"):
        cells = [fmt_ns(d.median("size", case, c)) for c in GROWTH_IDS]
        out.append(f"| {case} | {d.cases[('size', case)]['mean_bytes']} | " + " | ".join(cells) + " |")
    out += ["", "### Subscriptions: 1 symbol against 100 subscribed (equity quotes cycling over them)", "",
            "| measure | 1 symbol | 100 symbols | 100 / 1 |", "|---|---:|---:|---:|"]
    for cid in ("pelora_dict", "pelora_task", "pelora_run", "stack_dict"):
        a, b = d.median("symbols", "1", cid), d.median("symbols", "100", cid)
        if a and b:
            out.append(f"| {LABELS[cid]} | {fmt_ns(a)} | {fmt_ns(b)} | {b / a:.2f} |")
    out.append("")
    out.append("Legend: " + "; ".join(f"`{c}` {LABELS[c]}" for c in GROWTH_IDS) + ".")
    return out


def memory_tables(rows: list[dict]) -> list[str]:
    if not rows:
        return []
    first = rows[0]
    out = ["", "### Memory: the whole message path, a task per frame, 1% broken envelopes", "",
           "| frames | RSS MiB | RSS growth since first sample, MiB | tracemalloc growth since warm-up, KiB |",
           "|---:|---:|---:|---:|"]
    marks = {1_000_000, 5_000_000, int(rows[-1]["frames"])}
    for r in rows:
        n = int(r["frames"])
        if r is first or n in marks:
            out.append(f"| {n:,} | {float(r['rss_mib']):.1f} | {float(r['rss_mib']) - float(first['rss_mib']):+.1f} "
                       f"| {float(r['traced_kib']):+.1f} |")
    return out


def plots(d: Decode, mem: list[dict], out: Path) -> list[str]:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    made = []
    # ns per message per contender, each corpus
    fig, ax = plt.subplots(figsize=(10, 6))
    ids = [c for c in TABLE_IDS if d.median("corpus", "mixed", c)]
    width = 0.8 / len(KINDS)
    for i, kind in enumerate(KINDS):
        vals = [d.median("corpus", kind, c) or 0 for c in ids]
        ax.barh([y + i * width for y in range(len(ids))], vals, height=width, label=kind)
    ax.set_yticks([y + 0.4 - width / 2 for y in range(len(ids))])
    ax.set_yticklabels([LABELS[c] for c in ids], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("ns per message (median, log scale)")
    ax.set_title("Decode cost per message")
    ax.legend(fontsize=8)
    ax.grid(axis="x", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(out / "decode.png", dpi=110)
    made.append("decode.png")
    plt.close(fig)

    for suite, xlabel, name, logx in [("fields", "fields present", "growth_fields.png", False),
                                      ("size", "frame bytes", "growth_size.png", True)]:
        cases = d.case_ids(suite)
        if not cases:
            continue
        fig, ax = plt.subplots(figsize=(9, 5.5))
        xs = [float(d.cases[(suite, c)]["mean_fields" if suite == "fields" else "mean_bytes"]) for c in cases]
        for cid in GROWTH_IDS:
            ys = [d.median(suite, c, cid) for c in cases]
            ax.plot(xs, ys, marker="o", ms=3, label=LABELS[cid], color=COLORS[cid])
        ax.set_yscale("log")
        if logx:
            ax.set_xscale("log")
        ax.set_xlabel(xlabel)
        ax.set_ylabel("ns per message (median, log scale)")
        ax.set_title(f"Cost per message against {xlabel}")
        ax.grid(which="both", alpha=0.3)
        ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(out / name, dpi=110)
        made.append(name)
        plt.close(fig)

    if mem:
        fig, a1 = plt.subplots(figsize=(8, 4))
        xs = [int(r["frames"]) / 1e6 for r in mem]
        a1.plot(xs, [float(r["rss_mib"]) for r in mem], marker="o", ms=3, label="RSS, MiB")
        a1.set_ylim(0, max(float(r["rss_mib"]) for r in mem) * 1.3)
        a1.set_xlabel("frames through the path (millions)")
        a1.set_ylabel("RSS, MiB")
        a2 = a1.twinx()
        a2.plot(xs, [float(r["traced_kib"]) for r in mem], color="#d62728", marker="s", ms=3,
                label="tracemalloc growth, KiB")
        a2.set_ylabel("tracemalloc growth since warm-up, KiB")
        lo = min(0.0, min(float(r["traced_kib"]) for r in mem))
        a2.set_ylim(lo, max(64.0, max(float(r["traced_kib"]) for r in mem) * 1.5))
        a1.set_title("Memory over the run")
        fig.legend(loc="center right", bbox_to_anchor=(0.85, 0.5), fontsize=8)
        fig.tight_layout()
        fig.savefig(out / "memory.png", dpi=110)
        made.append("memory.png")
        plt.close(fig)
    return made


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("results", type=Path)
    ap.add_argument("--doc", type=Path)
    ap.add_argument("--command", default="make bench")
    args = ap.parse_args()
    res = args.results
    d = Decode(read(res / "decode.csv"), read(res / "cases.csv")) if (res / "decode.csv").exists() else None
    mem = read(res / "memory.csv") if (res / "memory.csv").exists() else []

    lines = [f"Measured with `{args.command}`:", ""] + machine() + [""]
    if d:
        lines += decode_tables(d) + growth_tables(d)
    lines += report_e2e.sections(res, d)
    lines += memory_tables(mem)
    if (res / "profile.md").exists():
        lines += ["", "### Where a frame's instructions go (callgrind)", "", (res / "profile.md").read_text().strip()]
    made = (plots(d, mem, res) if d else []) + report_e2e.plots(res)
    rel = res
    if args.doc:
        try:
            rel = res.resolve().relative_to(args.doc.resolve().parent.parent)
            rel = Path("..") / rel
        except ValueError:
            pass
    lines += ["", "Plots: " + ", ".join(f"[{m}]({rel / m})" for m in made) + "."] if made else []
    lines += ["", "Raw data: " + ", ".join(f"[{p.name}]({rel / p.name})" for p in sorted(res.glob("*.csv"))) + "."]
    text = "\n".join(lines) + "\n"
    (res / "summary.md").write_text(text)
    print(text)
    if args.doc:
        doc = args.doc.read_text()
        if BEGIN not in doc or END not in doc:
            sys.exit(f"{args.doc} has no {BEGIN} ... {END} block")
        doc = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: f"{BEGIN}\n{text}{END}", doc,
                     flags=re.S)
        args.doc.write_text(doc)


if __name__ == "__main__":
    main()

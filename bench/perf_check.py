"""Regression gate on the frame path: instructions per frame inside the
listener's on_ws_frame, counted by callgrind (exact, free of the machine's
noise), for each scenario of bench/profile_frames.py, against the committed
baseline bench/perf-baseline.json.

    python -m bench.perf_check PKG_DIR            check; exit 1 on a regression
    python -m bench.perf_check PKG_DIR --update   write the baseline anew

PKG_DIR holds the pelora package built with symbols (scripts/build-profile.sh).
A scenario fails when its total grows by more than its tolerance; the parts
that grew are printed either way.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
from pathlib import Path

from . import profile_summary

HERE = Path(__file__).resolve().parent
BASELINE = HERE / "perf-baseline.json"
FRAMES = 5000
# Allowed growth of a scenario's total. The task scenario is mostly asyncio's
# own code, which moves a little with the interpreter's patch releases.
TOLERANCE = {"dict": 0.02, "big": 0.02, "task": 0.04}
PART_NOISE = 10  # Ir per frame: smaller changes of a part are not listed


def versions() -> dict[str, str]:
    """What the counts depend on besides pelora: the interpreter, picows, and
    the CPU's vector units (the base64 path and glibc's string functions)."""
    import picows
    flags = next((line.split(":", 1)[1].split() for line in open("/proc/cpuinfo") if line.startswith("flags")), [])
    return {"python": platform.python_version(), "picows": picows.__version__,
            "cpu": "avx2" if "avx2" in flags else "ssse3" if "ssse3" in flags else "baseline"}


def run_scenarios(pkg: Path, out: Path) -> dict[str, dict]:
    out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, PYTHONPATH=str(pkg), PYTHONHASHSEED="0")
    procs = {}
    for name in TOLERANCE:  # in parallel: each is a minute's worth of one core
        cg = out / f"{name}.callgrind"
        log = open(out / f"{name}.log", "w")
        procs[name] = (cg, log, subprocess.Popen(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={cg}", "--toggle-collect=*on_ws_frame*",
             sys.executable, "-m", "bench.profile_frames", str(FRAMES), name],
            env=env, cwd=HERE.parent, stdout=log, stderr=subprocess.STDOUT))
    results = {}
    for name, (cg, log, proc) in procs.items():
        rc = proc.wait()
        log.close()
        if rc:
            sys.exit(f"perf-check: scenario {name} failed (exit {rc}); see {out / (name + '.log')}")
        frames, total, rows, _ = profile_summary.frame_parts(str(cg))
        if not total or frames < FRAMES // 2:  # a renamed or inlined function, not a speed-up
            sys.exit(f"perf-check: scenario {name}: on_ws_frame not found in the profile "
                     f"({frames} frames, {total} Ir); see {cg}")
        results[name] = {"total": round(total / frames, 1),
                         "parts": {label.strip(): round(ir / frames, 1) for label, ir in rows}}
    return results


def compare(base: dict, now: dict) -> bool:
    ok = True
    for name, tol in TOLERANCE.items():
        b, n = base["scenarios"].get(name), now["scenarios"][name]
        if b is None:
            print(f"{name}: not in the baseline (run with --update)")
            ok = False
            continue
        growth = n["total"] / b["total"] - 1
        verdict = "REGRESSION" if growth > tol else "ok"
        ok &= growth <= tol
        print(f"{name:5} {b['total']:>10,.0f} -> {n['total']:>10,.0f} Ir per frame  "
              f"{growth:+6.1%} (tolerance {tol:.0%})  {verdict}")
        for part, ir in n["parts"].items():
            was = b["parts"].get(part, 0.0)
            if abs(ir - was) >= PART_NOISE and (growth > tol or ir > was):
                print(f"      {'grew' if ir > was else 'fell'}: {part}: {was:,.0f} -> {ir:,.0f} "
                      f"({ir - was:+,.0f})")
    return ok


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("pkg", type=Path)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--out", type=Path, default=HERE.parent / "build" / "perf-check")
    args = ap.parse_args()
    now = {"frames": FRAMES, "versions": versions(), "scenarios": run_scenarios(args.pkg, args.out)}
    if args.update or not BASELINE.exists():
        BASELINE.write_text(json.dumps(now, indent=1) + "\n")
        print(f"perf-check: baseline written to {BASELINE.relative_to(HERE.parent)}")
        for name, s in now["scenarios"].items():
            print(f"{name:5} {s['total']:>10,.0f} Ir per frame")
        return
    base = json.loads(BASELINE.read_text())
    if base.get("versions") != now["versions"]:
        print(f"perf-check: baseline taken with {base.get('versions')}, now {now['versions']}; "
              f"if the difference is theirs, rewrite it with --update")
    ok = compare(base, now)
    print("perf-check: ok" if ok else "perf-check: the frame path grew; see the parts above")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

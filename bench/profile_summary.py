"""Where one frame's instructions go, from a callgrind run of
bench/profile_frames.py collected inside the listener's on_ws_frame.

    python -m bench.profile_summary CALLGRIND_OUT > profile.md

Reads the call tree of ``callgrind_annotate --tree=calling``; the figures are
instructions per frame (Ir), which track time only roughly but are exact and
free of the machine's noise.
"""

from __future__ import annotations

import collections
import re
import subprocess
import sys

# The object file is the last "[...]" (a C++ signature may hold "[47]" too).
LINE = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+([*>])\s+(.*?)(?: \(([\d,]+)x\))?(?: \[([^\[\]]*)\])?\s*$")


def short(fn: str, obj: str | None) -> str:
    name = fn.split(":", 1)[1] if ":" in fn and not fn.startswith("pelora::") else fn
    name = re.sub(r" \[clone [^\]]*\]$", "", name)  # the compiler's specialised copies
    # Drop the argument list, then the namespaces.
    if name.endswith(")"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    name = name.rsplit("::", 1)[-1]
    if name.startswith("0x") and obj:
        name = f"{name}@{obj.rsplit('/', 1)[-1].split('.')[0]}"
    return name


def parse(path: str):
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=calling", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout
    incl: dict[str, int] = collections.defaultdict(int)
    edges: dict[str, dict[str, int]] = collections.defaultdict(lambda: collections.defaultdict(int))
    calls: dict[tuple[str, str], int] = collections.defaultdict(int)
    current = None
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            if not line.strip():
                current = None
            continue
        cost, kind, fn, count, obj = m.groups()
        cost = int(cost.replace(",", ""))
        name = short(fn, obj)
        if kind == "*":
            current = name
            incl[name] = max(incl[name], cost)
        elif current is not None:
            edges[current][name] += cost
            calls[(current, name)] += int(count.replace(",", "")) if count else 0
    return incl, edges, calls


def frame_parts(path: str) -> tuple[int, int, list[tuple[str, int]], dict[str, float]]:
    """Frames seen, total Ir inside on_ws_frame, and (part, Ir) rows that add
    up to the total (the two "of which" rows excepted); plus call counts per
    frame."""
    incl, edges, calls = parse(path)
    frames = calls[("on_ws_frame", "on_data_callback")] or 1
    total = incl["on_ws_frame"]
    e = lambda a, b: edges[a].get(b, 0)  # noqa: E731
    # What the frame path spends in a function it alone calls, whichever
    # helper of the client calls it.
    into = lambda b: sum(callees.get(b, 0) for callees in edges.values())  # noqa: E731
    getattr_ = e("on_ws_frame", "PyObject_GetAttr") + e("on_ws_frame", "__pyx_getprop_6picows_6picows_7WSFrame_msg_type")
    payload = e("on_ws_frame", "PyObject_VectorcallMethod")
    data = incl["on_data_callback"]
    to_dict = into("qf_PricingData_to_dict")
    setitem = e("qf_PricingData_to_dict", "PyDict_SetItem")
    text_fns = ("text_value", "PyUnicode_DecodeUTF8")
    strs = sum(e("qf_PricingData_to_dict", f) for f in text_fns)
    nums = sum(e("qf_PricingData_to_dict", f) for f in ("PyFloat_FromDouble", "PyLong_FromLongLong", "PyLong_FromLong",
                                                       "PyLong_FromInt64", "PyLong_FromInt32"))
    text = into("decode_message_text")
    b64 = e("decode_message_text", "base64_decode")
    proto = e("decode_message_text", "qf_PricingData_decode")
    scan = into("find_message")
    fire = incl["fire"]
    callback = e("fire", "PyObject_Vectorcall")
    create_task = e("fire", "PyObject_VectorcallMethod")
    gc = incl.get("_Py_HandlePending", 0)
    task_py = sum(cost for caller, callees in edges.items() if caller.endswith("@_asyncio")
                  for callee, cost in callees.items() if callee.startswith("PyObject_VectorcallMethod"))
    rows = [
        ("frame: frame.msg_type (its getter)", getattr_),
        ("frame: frame.get_payload_as_bytes() (a new bytes object)", payload),
        ("frame: type checks, WSMsgType lookup, the rest of on_ws_frame", total - data - getattr_ - payload),
        ("envelope scan for \"message\" (find_message)", scan),
        ("base64 decode", b64),
        ("protobuf decode into the record", proto),
        ("record reset, decode buffer (rest of the text decode)", text - b64 - proto),
        ("dict: PyDict_SetItem", setitem),
        ("dict: str values (the field's last value again, or PyUnicode_DecodeUTF8)", strs),
        ("dict: float and int values", nums),
        ("dict: new dict, lists, the rest of to_dict", to_dict - setitem - strs - nums),
        ("callback(quote): the coroutine object", callback),
        ("loop.create_task(coro), all of it", create_task),
        ("  of which the Python-level loop methods that Task.__init__ calls (call_soon, get_debug)", task_py),
        ("  of which GC collections that fell inside", gc),
        ("the rest of on_data_callback and fire", data - scan - text - to_dict - fire + (fire - callback - create_task)),
    ]
    per_frame = {"PyDict_SetItem": calls[("qf_PricingData_to_dict", "PyDict_SetItem")] / frames,
                 "str values": sum(calls[("qf_PricingData_to_dict", f)] for f in text_fns) / frames}
    return frames, total, rows, per_frame


def main() -> None:
    frames, total, rows, per_frame = frame_parts(sys.argv[1])
    if not total:
        sys.exit("profile_summary: nothing was collected inside on_ws_frame (renamed or inlined?)")
    print(f"Instructions per frame inside on_ws_frame, {frames:,} frames, mixed corpus "
          f"(callgrind, `--toggle-collect` on on_ws_frame; the loop's later run of the tasks is not included).\n")
    print("| part of the frame path | Ir per frame | share |")
    print("|---|---:|---:|")
    for label, cost in rows:
        print(f"| {label} | {cost / frames:,.0f} | {cost / total:.1%} |")
    print(f"| **total** | **{total / frames:,.0f}** | 100% |")
    print(f"\nPyDict_SetItem calls per frame: {per_frame['PyDict_SetItem']:.2f}; "
          f"str values per frame: {per_frame['str values']:.2f}.")


if __name__ == "__main__":
    main()

"""Two network namespaces joined by one link that a test controls.

The feed lives in one namespace, the client in the other; nothing touches
the machine's own network. The link is a veth pair, or (for delay and
jitter, which this kernel cannot add: it has no netem) two tap devices with
vde2's wirefilter between them. Drops, partitions and loss are nftables
rules on the feed's side of the link.

A thread joins a namespace with setns(2), which moves that thread only;
threads it starts inherit it. So a FeedServer started from inside
``lab.inside(FEED)`` listens in the feed namespace, and a client whose loop
thread joined CLIENT connects from there.
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import subprocess
import time
from collections.abc import Iterator

FEED, CLIENT = "feed", "client"
# TEST-NET-1: documentation addresses, and only ever inside the namespaces.
FEED_ADDR, CLIENT_ADDR = "192.0.2.1", "192.0.2.2"
FEED_DEV, CLIENT_DEV = "pf0", "pc0"

_TOOLS = {"veth": ("ip", "nft"), "vde": ("ip", "nft", "dpipe", "vde_plug", "wirefilter")}


def _tool_env() -> dict[str, str]:
    # The sanitized suite preloads ASan into the interpreter; the tools are
    # not built for it (vde_plug's plugins refuse to load under it).
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _tool(argv: list[str], **kwargs) -> subprocess.CompletedProcess[str]:
    return subprocess.run(argv, capture_output=True, text=True, timeout=20, env=_tool_env(),
                          **kwargs)


def unavailable(link: str = "veth") -> str | None:
    """Why namespaces with this kind of link cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not hasattr(os, "setns"):
        return "os.setns is missing"
    missing = [t for t in _TOOLS[link] if shutil.which(t) is None]
    if missing:
        return f"missing {', '.join(missing)} (Debian: iproute2, nftables, vde2)"
    if link == "vde" and not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun for the tap devices"
    name = f"pelora-probe-{os.getpid()}"
    probe = _tool(["ip", "netns", "add", name])
    if probe.returncode != 0:
        return f"cannot make a network namespace: {probe.stderr.strip()}"
    try:
        nft = _run_in(name, ["nft", "add", "table", "inet", "probe"], check=False)
        if nft.returncode != 0:
            return f"nftables does not work here: {nft.stderr.strip()}"
    finally:
        _tool(["ip", "netns", "del", name])
    return None


def _run_in(ns: str, argv: list[str], *, check: bool = True,
            stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    result = _tool(["ip", "netns", "exec", ns, *argv], input=stdin)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} in {ns}: {result.stderr.strip()}")
    return result


def _ip(*args: str) -> None:
    result = _tool(["ip", *args])
    if result.returncode != 0:
        raise RuntimeError(f"ip {' '.join(args)}: {result.stderr.strip()}")


class NetLab:
    """FEED and CLIENT namespaces with a link between them; a context manager.

    ``delay_ms`` (with ``jitter_ms``) puts wirefilter on the link: that much
    extra delay each way, uniformly spread by the jitter.
    """

    def __init__(self, *, delay_ms: int | None = None, jitter_ms: int = 0) -> None:
        tag = f"{os.getpid()}-{time.monotonic_ns() % 1_000_000}"
        self.names = {FEED: f"pelora-feed-{tag}", CLIENT: f"pelora-client-{tag}"}
        self.delay_ms, self.jitter_ms = delay_ms, jitter_ms
        self._wire: subprocess.Popen[bytes] | None = None
        self._made: list[str] = []

    def __enter__(self) -> NetLab:
        try:
            self._build()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        if self._wire is not None:
            # dpipe puts itself and its two plugs into a process group of its own.
            with contextlib.suppress(ProcessLookupError):
                if os.getpgid(self._wire.pid) == self._wire.pid:
                    os.killpg(self._wire.pid, 9)
                else:
                    self._wire.kill()
            self._wire.wait(10)
            self._wire = None
        for ns in self._made:
            _tool(["ip", "netns", "del", ns])
        self._made.clear()

    def _build(self) -> None:
        for ns in self.names.values():
            _ip("netns", "add", ns)
            self._made.append(ns)
            _ip("-n", ns, "link", "set", "lo", "up")
        feed, client = self.names[FEED], self.names[CLIENT]
        if self.delay_ms is None:
            _ip("link", "add", FEED_DEV, "netns", feed, "type", "veth",
                "peer", "name", CLIENT_DEV, "netns", client)
        else:
            delay = f"{self.delay_ms}+{self.jitter_ms}" if self.jitter_ms else str(self.delay_ms)
            # One end of the pipe is a tap device in each namespace; the
            # taps live as long as their vde_plug does.
            self._wire = subprocess.Popen(
                ["dpipe", "ip", "netns", "exec", feed, "vde_plug", f"tap://{FEED_DEV}", "=",
                 "wirefilter", "-d", delay, "=",
                 "ip", "netns", "exec", client, "vde_plug", f"tap://{CLIENT_DEV}"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                env=_tool_env())
            self._wait_for_devices()
        for ns, dev, addr in ((feed, FEED_DEV, FEED_ADDR), (client, CLIENT_DEV, CLIENT_ADDR)):
            _ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            # One packet per MTU-sized segment, so loss hits segments, not
            # the up-to-64 KB bursts that segmentation offload would hand over.
            _ip("-n", ns, "link", "set", dev, "gso_max_segs", "1", "up")
        # The nftables table the faults go into, empty for now.
        self.nft(f"table inet lab {{\n"
                 f"  chain input {{ type filter hook input priority 0; }}\n"
                 f"  chain output {{ type filter hook output priority 0; }}\n}}")

    def _wait_for_devices(self) -> None:
        deadline = time.monotonic() + 10
        for ns, dev in ((self.names[FEED], FEED_DEV), (self.names[CLIENT], CLIENT_DEV)):
            while _tool(["ip", "-n", ns, "link", "show", dev]).returncode != 0:
                assert self._wire is not None
                if self._wire.poll() is not None or time.monotonic() > deadline:
                    err = self._wire.stderr.read().decode() if self._wire.stderr else ""
                    raise RuntimeError(f"the wirefilter link did not come up: {err.strip()}")
                time.sleep(0.02)

    # joining

    @contextlib.contextmanager
    def inside(self, which: str) -> Iterator[None]:
        """The calling thread in namespace FEED or CLIENT for the block."""
        with open("/proc/thread-self/ns/net") as home, \
                open(f"/run/netns/{self.names[which]}") as target:
            os.setns(target.fileno(), os.CLONE_NEWNET)
            try:
                yield
            finally:
                os.setns(home.fileno(), os.CLONE_NEWNET)

    def enter(self, which: str) -> None:
        """Moves the calling thread into FEED or CLIENT for good (a thread
        made for the purpose)."""
        with open(f"/run/netns/{self.names[which]}") as target:
            os.setns(target.fileno(), os.CLONE_NEWNET)

    # faults, on the feed's side of the link: both directions

    def nft(self, ruleset: str) -> None:
        _run_in(self.names[FEED], ["nft", "-f", "-"], stdin=ruleset)

    def _rules(self, match: str) -> None:
        # The first rule of each chain counts every packet, the second drops.
        self.nft("flush table inet lab\n" + "".join(
            f"add rule inet lab {chain} {way} {FEED_DEV} counter\n"
            f"add rule inet lab {chain} {way} {FEED_DEV} {match} counter drop\n"
            for chain, way in (("input", "iifname"), ("output", "oifname"))))

    def partition(self) -> None:
        """Every packet on the link dropped silently: no RST, no ICMP."""
        self._rules("")

    def lose(self, percent: int) -> None:
        """Each packet on the link dropped with this probability, each way."""
        self._rules(f"numgen random mod 100 < {int(percent)}")

    def heal(self) -> None:
        self.nft("flush table inet lab\n")

    def counts(self) -> tuple[int, int]:
        """(packets seen, packets dropped) on the link since the last fault
        was set, both ways."""
        listing = _run_in(self.names[FEED], ["nft", "-j", "list", "table", "inet", "lab"])
        seen = dropped = 0
        for item in json.loads(listing.stdout)["nftables"]:
            exprs = item.get("rule", {}).get("expr", ())
            packets = sum(e["counter"]["packets"] for e in exprs if "counter" in e)
            if any("drop" in e for e in exprs):
                dropped += packets
            else:
                seen += packets
        return seen, dropped

"""Guest clients: a client inside a loop that its host owns (asyncio.run, a
Jupyter kernel, other clients). Real child processes for exit statuses and
signals, the real local feed, a real kernel."""

import asyncio
import os
import random
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from pelora.pelora import Pelora

CHILD = str(Path(__file__).parent / "support" / "guest_child.py")
USER_CLOSE = (1000, b"Connection closed by the user.")
# Bounds for waits that a working client meets at once; a client that hangs
# fails them instead of the test hanging.
GENEROUS = 15.0


def closes(feed) -> list[tuple[int | None, bytes | None]]:
    return [(r.close_code, r.close_reason) for r in feed.frames("close")]


class GuestChild:
    """guest_child.py in its own process, stdout read line by line."""

    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen([sys.executable, CHILD, *args], env=dict(os.environ),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out: list[str] = []

    def wait_line(self, text: str) -> None:
        for line in self.proc.stdout:
            self.out.append(line.rstrip("\n"))
            if self.out[-1] == text:
                return
        raise AssertionError(f"no {text!r} from the child: {self.out}, {self.proc.stderr.read()}")

    def finish(self) -> tuple[int, list[str], str]:
        try:
            out, err = self.proc.communicate(timeout=GENEROUS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"the child hung: {self.out} {out} {err}")
        return self.proc.returncode, self.out + out.splitlines(), err


def test_asyncio_run_with_a_guest_ends_cleanly(feed):
    feed.start_stream(rate=50)
    rc, out, err = GuestChild("once").finish()
    assert (rc, err) == (0, ""), (out, err)
    assert out == ["CONNECTED", "QUOTE", "CLOSED", "HOST TASK ALIVE"]
    assert feed.wait_for(lambda: closes(feed)) == [USER_CLOSE]


# signal, child options, exit status, markers after QUOTE, whether the close frame goes out
SIGNAL_CASES = [
    # Ctrl-C under asyncio.run cancels the main task; its finally closes the
    # client, then asyncio.run raises KeyboardInterrupt, as without pelora.
    pytest.param(signal.SIGINT, [], -signal.SIGINT, ["MAIN CANCELLED", "CLOSED", "HOST TASK ALIVE"],
                 True, id="sigint"),
    # SIGTERM at its default disposition ends the process at once.
    pytest.param(signal.SIGTERM, [], -signal.SIGTERM, [], False, id="sigterm-default"),
    # A host that handles SIGTERM itself gets its orderly close.
    pytest.param(signal.SIGTERM, ["--sigterm-cancels"], 0,
                 ["MAIN CANCELLED", "CLOSED", "HOST TASK ALIVE"], True, id="sigterm-host-handler"),
]


@pytest.mark.parametrize("signum, options, status, markers, close_frame", SIGNAL_CASES)
def test_signals_stay_the_hosts(feed, signum, options, status, markers, close_frame):
    feed.start_stream(rate=50)
    child = GuestChild("until-cancelled", *options)
    child.wait_line("QUOTE")
    child.proc.send_signal(signum)
    rc, out, err = child.finish()
    assert rc == status, (out, err)
    assert out[out.index("QUOTE") + 1:] == markers, (out, err)
    if signum == signal.SIGINT:
        assert err.rstrip().endswith("KeyboardInterrupt"), err
    else:
        assert "Traceback" not in err, err
    # Whichever way it ended, the server sees the connection end.
    feed.wait_for(lambda: feed.connections == 0, timeout=GENEROUS, what="the connection's end")
    assert closes(feed) == ([USER_CLOSE] if close_frame else [])


async def connected_guest(quotes: list | None = None) -> Pelora:
    client = Pelora(asyncio.get_running_loop(), guest=True)
    client.start_websocket(message_update_callback=(quotes.append if quotes is not None
                                                    else lambda quote: None))
    await client.subscribe(["AAPL"])
    await asyncio.wait_for(client.IS_CONNECTED.wait(), GENEROUS)
    return client


async def until(condition) -> None:
    async with asyncio.timeout(GENEROUS):
        while not condition():
            await asyncio.sleep(0.01)


def test_closing_one_guest_leaves_the_other_and_the_host_running(feed):
    feed.start_stream(rate=100)

    async def main():
        ticks = 0

        async def host_work():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.005)
                ticks += 1

        work = asyncio.create_task(host_work())
        first, second = [], []
        a, b = await connected_guest(first), await connected_guest(second)
        await until(lambda: first and second)
        a.close_websocket()
        await asyncio.wait_for(a.wait_closed(), GENEROUS)
        assert not a.IS_CONNECTED.is_set() and b.IS_CONNECTED.is_set()
        seen, ticked = len(second), ticks
        await until(lambda: len(second) > seen + 5 and ticks > ticked + 5)
        assert not work.done()
        assert feed.connections == 1 and closes(feed) == [USER_CLOSE]
        b.close_websocket()
        await asyncio.wait_for(b.wait_closed(), GENEROUS)
        assert not work.done()
        work.cancel()

    asyncio.run(main())
    assert closes(feed) == [USER_CLOSE, USER_CLOSE]


@pytest.mark.parametrize("peer", ["never-answers-the-handshake", "never-answers-the-close",
                                  "answers", "never-started"])
def test_wait_closed_returns_within_the_grace(feed, peer):
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        if peer != "never-started":
            if peer == "never-answers-the-handshake":
                feed.set_mode("stall")
            client.start_websocket(message_update_callback=lambda quote: None)
            if peer == "never-answers-the-handshake":
                await until(lambda: feed.rejected)
            else:
                await asyncio.wait_for(client.IS_CONNECTED.wait(), GENEROUS)
            feed.silent = peer == "never-answers-the-close"
        client.close_websocket()
        await asyncio.wait_for(client.wait_closed(), GENEROUS)
        assert not client.IS_CONNECTED.is_set()
        # Nothing of the client's is left on the loop.
        await until(lambda: asyncio.all_tasks() == {asyncio.current_task()})

    asyncio.run(main())
    if peer != "never-answers-the-handshake":
        # The dropped connection ends on the server's side too.
        feed.wait_for(lambda: feed.connections == 0, timeout=GENEROUS, what="the connection's end")


def test_wait_closed_waits_for_the_close():
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        waiter = asyncio.create_task(client.wait_closed())
        await asyncio.sleep(0.05)
        assert not waiter.done()
        client.close_websocket()
        await asyncio.wait_for(waiter, GENEROUS)

    asyncio.run(main())


# What before_connect returns: an awaitable, or None from a plain function.
@pytest.mark.parametrize("kind", ["coroutine", "plain"])
def test_before_connect_runs_before_every_attempt(feed, kind):
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        assert client.before_connect is None
        client.min_stable_secs = 0.0  # a lost connection is reopened without a backoff
        seen = []  # connections the feed had accepted when each call came

        async def wait_a_little():
            await asyncio.sleep(0.05)

        def hook():
            seen.append(feed.accepted)
            return wait_a_little() if kind == "coroutine" else None

        client.before_connect = hook
        client.start_websocket(message_update_callback=lambda quote: None)
        await until(lambda: client.IS_CONNECTED.is_set())
        feed.drop()
        await until(lambda: feed.accepted == 2 and client.IS_CONNECTED.is_set())
        client.close_websocket()
        await asyncio.wait_for(client.wait_closed(), GENEROUS)
        assert seen == [0, 1]

    asyncio.run(main())


@pytest.mark.parametrize("wait", ["ends-after-the-close", "never-ends"])
def test_a_close_during_before_connect_makes_no_attempt(feed, wait):
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        entered, release = asyncio.Event(), asyncio.Event()

        async def hook():
            entered.set()
            await release.wait()

        client.before_connect = hook
        client.start_websocket(message_update_callback=lambda quote: None)
        await asyncio.wait_for(entered.wait(), GENEROUS)
        client.close_websocket()
        if wait == "ends-after-the-close":
            release.set()
        # The close grace cuts a wait that would never end.
        await asyncio.wait_for(client.wait_closed(), GENEROUS)
        await until(lambda: asyncio.all_tasks() == {asyncio.current_task()})

    asyncio.run(main())
    assert feed.accepted == 0


@pytest.mark.parametrize("value", [42, "hook", object()])
def test_before_connect_takes_only_a_callable_or_none(value):
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        with pytest.raises(TypeError, match="before_connect must be callable or None"):
            client.before_connect = value
        assert client.before_connect is None
        client.before_connect = print
        del client.before_connect
        assert client.before_connect is None

    asyncio.run(main())


CANCEL_SEEDS = range(12)


@pytest.mark.parametrize("who", ["cycle", "every-other-task"])
@pytest.mark.parametrize("moment", [f"turn-{n}" for n in range(4)]
                         + [f"random-{seed}" for seed in CANCEL_SEEDS])
def test_a_cancelled_connect_leaves_no_connection_open(feed, who, moment):
    # The host cancels the cycle (alone, or with every task but its own, as a
    # host's shutdown does) at a loop turn counted from IS_CONNECTED being
    # set, or at a random moment from the start of the connect. The
    # connection, if one was made, must end while the host lives on.

    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        # picows's own bounds out of reach: an orphan connection would stay.
        client.connect_timeout = client.handshake_timeout = 60.0
        cycle = asyncio.create_task(client.start_ticker())
        if moment.startswith("turn-"):
            while not client.IS_CONNECTED.is_set():
                await asyncio.sleep(0)
            for _ in range(int(moment.removeprefix("turn-"))):
                await asyncio.sleep(0)
        else:
            await asyncio.sleep(random.Random(int(moment.removeprefix("random-"))).uniform(0, 0.03))
        me = asyncio.current_task()
        for task in ([cycle] if who == "cycle" else asyncio.all_tasks() - {me}):
            task.cancel()
        await asyncio.wait({cycle})
        assert not client.IS_CONNECTED.is_set()
        # The host goes on; the connection is gone, or never was.
        await asyncio.to_thread(feed.wait_for, lambda: feed.connections == 0, 5.0,
                                what="the cancelled connection's end")
        if who == "cycle" and moment.startswith("turn-"):
            # A connection the client had adopted got the close frame. (A
            # cancel at a random moment can land after the server answered
            # the upgrade but before the client read the answer: that
            # connection never was the client's, and only its end counts.)
            assert feed.accepted == len(closes(feed))
        # (Cancelling every task cancels picows's own as well; those may end
        # the connection with a reset instead.)

    asyncio.run(main())


def test_a_guest_in_a_jupyter_kernel_leaves_the_kernel_running(feed):
    nbformat = pytest.importorskip("nbformat")
    nbclient = pytest.importorskip("nbclient")
    feed.start_stream(rate=50)
    cells = [
        "import asyncio\n"
        "from pelora.pelora import Pelora\n"
        "quotes = []\n"
        "client = Pelora(asyncio.get_running_loop(), guest=True)\n"
        "client.start_websocket(message_update_callback=quotes.append)\n"
        "await client.subscribe(['AAPL'])",
        "async with asyncio.timeout(30):\n"
        "    while len(quotes) < 3:\n"
        "        await asyncio.sleep(0.05)\n"
        "client.close_websocket()\n"
        "await asyncio.wait_for(client.wait_closed(), 30)\n"
        "print(all(q['id'] == 'AAPL' for q in quotes), client.IS_CONNECTED.is_set())",
        "await asyncio.sleep(0.1)\n"
        "print('kernel alive', 6 * 7)",
    ]
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    # The kernel inherits PELORA_FEED_HOST and SSL_CERT_FILE from this process.
    nbclient.NotebookClient(notebook, timeout=60, kernel_name="python3").execute()
    printed = [[o.get("text", "") for o in cell.outputs] for cell in notebook.cells]
    assert printed[1:] == [["True False\n"], ["kernel alive 42\n"]], printed
    assert closes(feed) == [USER_CLOSE]

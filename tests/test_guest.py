"""Guest clients: a client in a loop its host owns leaves the host's tasks and loop to it."""

import asyncio
import random

import pytest

from pelora.pelora import Pelora, PeloraListener
from tests.support.guests import GENEROUS, GuestChild, until


USER_CLOSE = (1000, b"Connection closed by the user.")


def test_asyncio_run_with_a_guest_ends_cleanly(feed):
    feed.start_stream(rate=50)
    rc, out, err = GuestChild("once").finish()
    assert (rc, err) == (0, ""), (out, err)
    assert out == ["CONNECTED", "QUOTE", "CLOSED", "HOST TASK ALIVE"]
    assert feed.wait_for(feed.closes) == [USER_CLOSE]


async def connected_guest(quotes: list | None = None) -> Pelora:
    client = Pelora(asyncio.get_running_loop(), guest=True)
    client.start_websocket(message_update_callback=(quotes.append if quotes is not None
                                                    else lambda quote: None))
    await client.subscribe(["AAPL"])
    await asyncio.wait_for(client.IS_CONNECTED.wait(), GENEROUS)
    return client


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
        assert feed.connections == 1 and feed.closes() == [USER_CLOSE]
        b.close_websocket()
        await asyncio.wait_for(b.wait_closed(), GENEROUS)
        assert not work.done()
        work.cancel()

    asyncio.run(main())
    assert feed.closes() == [USER_CLOSE, USER_CLOSE]


async def connect_twice(client, feed):
    """Connects, has the feed drop the connection, reconnects, closes."""
    client.start_websocket(message_update_callback=lambda quote: None)
    await until(lambda: client.IS_CONNECTED.is_set())
    feed.drop()
    await until(lambda: feed.accepted == 2 and client.IS_CONNECTED.is_set())
    client.close_websocket()
    await asyncio.wait_for(client.wait_closed(), GENEROUS)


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
        await connect_twice(client, feed)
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


# Each hook, a value it takes, what it refuses, and the error's text.
HOOKS = [("before_connect", print, [42, "hook", object()], "before_connect must be callable or None"),
         ("listener_class", PeloraListener, [42, object, Pelora, "PeloraListener", print],
          "listener_class must be a subclass of PeloraListener or None")]


@pytest.mark.parametrize("name, good, value, message",
                         [(name, good, value, message) for name, good, values, message in HOOKS
                          for value in values])
def test_a_hook_takes_only_what_it_can_use_or_none(name, good, value, message):
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        with pytest.raises(TypeError, match=message):
            setattr(client, name, value)
        assert getattr(client, name) is None
        setattr(client, name, good)
        assert getattr(client, name) is good
        delattr(client, name)
        assert getattr(client, name) is None

    asyncio.run(main())


def test_listener_class_makes_every_attempts_listener(feed):
    made = []  # the client of each listener made

    class Seeing(PeloraListener):
        def __init__(self, parent, loop):
            super().__init__(parent, loop)
            made.append(parent)

    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        assert client.listener_class is None
        client.listener_class = Seeing
        client.min_stable_secs = 0.0
        await connect_twice(client, feed)
        assert made == [client, client]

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
        # Each connection ended with a close frame or a reset: the cleanup
        # writes the close frame and drops the transport at once, and a drop
        # that aborts the TLS stream can discard the frame still queued.
        assert len(feed.closes()) <= feed.accepted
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
    assert feed.closes() == [USER_CLOSE]

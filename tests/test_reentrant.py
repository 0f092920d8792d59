"""Every call into Python can run anything: callbacks that call back into the
listener or the client while it is using them. Nothing may crash; the cases
that crashed run in a child process."""

import asyncio
import gc

import pytest

from pelora import wire
from tests.support.processes import run_child

# A listener whose loop only it holds, and a callback that calls __init__
# again: the listener's reference to that loop goes while the listener
# still has the loop to hand the callback's task to.
LISTENER_REINIT = """
    import asyncio, gc
    from pelora.pelora import PeloraListener
    from tests.support.framepath import QuietPelora, make_transport

    loop = asyncio.new_event_loop()
    client = QuietPelora(loop)
    listener = PeloraListener(client, asyncio.new_event_loop())
    transport, underlying = make_transport(loop)
    calls = []

    async def nothing(arg):
        pass

    def reinit(arg):
        calls.append(arg)
        listener.__init__(client, loop)
        gc.collect()
        return nothing(arg)

    callbacks = dict(open_callback=None, close_callback=None)
    callbacks[WHICH] = reinit
    client.start_websocket(**callbacks)
    listener.on_ws_connected(transport)
    listener.on_ws_disconnected(transport)
    print("CALLS", calls)
    underlying.release()
"""


@pytest.mark.parametrize("which, text", [("open_callback", "Socket opened."),
                                         ("close_callback", "Socket closed.")])
def test_listener_reinitialised_from_a_callback(which, text):
    result = run_child(LISTENER_REINIT.replace("WHICH", repr(which)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"CALLS [{text!r}]"]


def test_client_reinitialised_from_the_message_callback(harness):
    # The client's loop, callbacks and buffers all change under the frame.
    client, other = harness.client, asyncio.new_event_loop()
    seen = []

    async def nothing(arg):
        pass

    def reinit(quote):
        seen.append(quote["id"])
        type(client).__init__(client, other)
        gc.collect()
        return nothing(quote)

    client.start_websocket(reinit)
    harness.send(wire.envelope(wire.encode({"id": "A" * 10_000})))  # grows the decode buffer
    harness.send(wire.envelope(wire.encode({"id": "B"})))
    assert seen == ["A" * 10_000]  # the second frame went to the new default callback
    other.run_until_complete(asyncio.sleep(0))
    other.close()

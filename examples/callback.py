"""The smallest client: print every quote until Ctrl-C.

    python examples/callback.py AAPL BTC-USD

Try it offline against the local feed: run ``python -m pelora.feed`` and
paste the two ``export`` lines it prints into this shell first.
"""

import asyncio
import sys

from pelora import Pelora, Quote


async def on_quote(quote: Quote) -> None:
    # Only the fields the feed sent are keys: use .get for all but "id".
    print(quote.get("id"), quote.get("price"), quote.get("changePercent"), flush=True)


def main(symbols: list[str]) -> None:
    loop = asyncio.new_event_loop()
    client = Pelora(loop)
    client.start_websocket(message_update_callback=on_quote)
    # Held while the loop runs: the loop keeps only a weak reference to a task.
    _subscribing = loop.create_task(client.subscribe(symbols))
    try:
        # On Ctrl-C the client closes the connection, cancels the loop's other
        # tasks and stops the loop; one more turn hands the signal back to
        # Python, which raises KeyboardInterrupt here.
        loop.run_forever()
        loop.stop()  # so that run_forever() runs one turn
        loop.run_forever()
    except KeyboardInterrupt:
        pass  # the connection is already closed: end quietly
    finally:
        loop.close()


if __name__ == "__main__":
    main(sys.argv[1:] or ["AAPL", "BTC-USD"])

"""A recorder: every quote as one JSON line, with the time it arrived, until
--seconds have passed or Ctrl-C. Decode errors are counted, not lost.

    python examples/recorder.py --seconds 60 --out quotes.jsonl AAPL ^GSPC BTC-USD
"""

import argparse
import asyncio
import json
import logging
import sys
import time

from pelora import Pelora, Quote


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("symbols", nargs="*", default=["AAPL", "BTC-USD"])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--out", default="quotes.jsonl")
    args = parser.parse_args()
    # The client's own log: connects, disconnects, backoff.
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")

    recorded = errors = 0
    out = open(args.out, "a", encoding="utf-8")

    async def on_quote(quote: Quote) -> None:
        nonlocal recorded
        out.write(json.dumps({"received": time.time(), "quote": quote}) + "\n")
        recorded += 1

    async def on_error(error: Exception) -> None:
        nonlocal errors
        errors += 1
        logging.warning("frame not decoded: %s", error)

    loop = asyncio.new_event_loop()
    client = Pelora(loop)
    client.start_websocket(message_update_callback=on_quote, error_callback=on_error)
    # Held while the loop runs: the loop keeps only a weak reference to a task.
    _subscribing = loop.create_task(client.subscribe(args.symbols))
    loop.call_later(args.seconds, client.close_websocket)
    try:
        loop.run_forever()
        # One more turn hands a Ctrl-C back to Python: KeyboardInterrupt here.
        loop.stop()  # so that run_forever() runs one turn
        loop.run_forever()
    except KeyboardInterrupt:
        pass  # the connection is already closed: report and end quietly
    finally:
        loop.close()
        out.close()
    print(f"{recorded} quotes recorded to {args.out}, {errors} frames not decoded", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Blocking work off the event loop with ``Pelora.run_in_thread``: every quote
goes into an SQLite table from a worker thread, so a slow disk never holds up
the connection. Stops after --seconds and prints what it stored.

    python examples/threads.py --seconds 10 --db quotes.sqlite AAPL BTC-USD
"""

import argparse
import asyncio
import sqlite3
import threading

from pelora import Pelora, Quote


class Store:
    def __init__(self, path: str) -> None:
        # Worker threads share the connection, one statement at a time.
        self.db = sqlite3.connect(path, check_same_thread=False)
        self.lock = threading.Lock()
        with self.lock:
            self.db.execute("CREATE TABLE IF NOT EXISTS quotes (symbol TEXT, time INTEGER, price REAL)")

    def add(self, quote: Quote) -> None:
        with self.lock:
            self.db.execute("INSERT INTO quotes VALUES (?, ?, ?)",
                            (quote.get("id"), quote.get("time"), quote.get("price")))
            self.db.commit()

    def counts(self) -> list[tuple[str, int]]:
        with self.lock:
            return self.db.execute(
                "SELECT symbol, COUNT(*) FROM quotes GROUP BY symbol ORDER BY symbol").fetchall()

    def close(self) -> None:
        with self.lock:
            self.db.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("symbols", nargs="*", default=["AAPL", "BTC-USD"])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--db", default="quotes.sqlite")
    args = parser.parse_args()

    store = Store(args.db)
    # A coroutine function now: each await runs store.add in a worker thread.
    add = Pelora.run_in_thread()(store.add)

    async def on_quote(quote: Quote) -> None:
        await add(quote)

    loop = asyncio.new_event_loop()
    client = Pelora(loop)
    client.start_websocket(message_update_callback=on_quote)
    # Held while the loop runs: the loop keeps only a weak reference to a task.
    _subscribing = loop.create_task(client.subscribe(args.symbols))
    loop.call_later(args.seconds, client.close_websocket)
    try:
        loop.run_forever()  # until the client's shutdown stops it
        # One more turn hands a Ctrl-C back to Python: KeyboardInterrupt here.
        loop.stop()  # so that run_forever() runs one turn
        loop.run_forever()
    except KeyboardInterrupt:
        pass  # the connection is already closed: store what came and end quietly
    try:
        # Writes already running in a worker finish before the table is read.
        loop.run_until_complete(loop.shutdown_default_executor())
    finally:
        loop.close()
    for symbol, count in store.counts():
        print(f"{symbol}: {count} quotes stored")
    store.close()


if __name__ == "__main__":
    main()

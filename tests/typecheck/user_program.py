"""A user's program for the type checkers (never run): every typed name used
as documented, and misuses the stubs must reject. Each ``type: ignore``
marks an error mypy has to report; with --warn-unused-ignores (part of
--strict) a stub that let the misuse through fails the check. Pyright's
strict mode checks the rest of the program."""

import asyncio
import logging
from typing import assert_type

import picows

import pelora
from pelora import ErrorCallback, MessageCallback, Pelora, PeloraListener, Quote, StatusCallback
from pelora.pelora import logger


class Patient(Pelora):
    """A subclass that waits at least a second between attempts."""

    async def _sleep_backoff(self) -> None:
        await asyncio.sleep(max(1.0, self.min_backoff))


class Counting(PeloraListener):
    frames = 0

    def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame) -> None:
        Counting.frames += 1
        super().on_ws_frame(transport, frame)


async def on_quote(quote: Quote) -> None:
    symbol: str | None = quote.get("id")
    price: float | None = quote.get("price")
    indices: list[str] = quote.get("indices", [])
    if "dayVolume" in quote:
        assert_type(quote["dayVolume"], int)
    print(symbol, price, indices)


async def on_error(error: Exception) -> None:
    logger.warning("not decoded: %s", error)


async def on_status(text: str) -> None:
    print(text)


def on_quote_plain(quote: Quote) -> None:
    print(quote.get("id"))


def write_down(path: str, line: str, *, mode: str = "a") -> int:
    with open(path, mode, encoding="utf-8") as f:
        return f.write(line)


async def main() -> None:
    client = Patient(asyncio.get_running_loop())
    client.max_backoff = 3          # an int is a float here
    client.backoff_jitter = 0.1
    client.start_websocket(on_quote, on_error, on_status, close_callback=on_status)
    client.start_websocket(message_update_callback=on_quote_plain)  # no task per quote
    await client.subscribe(["AAPL", "BTC-USD"])
    await client.IS_CONNECTED.wait()
    times: list[float] = await client.check_round_trip_time(3)
    print(min(times))

    write = Pelora.run_in_thread()(write_down)
    written: int = await write("quotes.txt", "x\n", mode="w")
    print(written)

    await client.unsubscribe(["AAPL"])
    client.close_websocket()


def misuses(client: Pelora, quote: Quote) -> None:
    def counts(q: Quote) -> int:  # neither None nor a coroutine
        return 1
    async def wants_int(n: int) -> None: ...

    client.start_websocket(counts)  # type: ignore[arg-type]
    client.start_websocket(error_callback=wants_int)  # type: ignore[arg-type]
    client.subscribe(("AAPL",))  # type: ignore[arg-type, unused-coroutine]
    quote["volume"]  # type: ignore[typeddict-item]
    client.min_stable_secs = "10"  # type: ignore[assignment]
    Pelora()  # type: ignore[call-arg]
    write = Pelora.run_in_thread()(write_down)
    write("path")  # type: ignore[call-arg, unused-coroutine]


async def streamed() -> None:
    async with pelora.stream(["AAPL"], maxsize=10, canary=None, min_backoff=0.5) as quotes:
        await quotes.wait_connected(10)
        async for quote in quotes:
            assert_type(quote, Quote)
            break
        status: dict[str, pelora.SymbolStatus] = quotes.status()
        print(status)
    with pelora.stream(["AAPL"]) as sync_quotes:
        for sync_quote in sync_quotes:
            assert_type(sync_quote, Quote)
            break
    pelora.stream(["AAPL"], conect_timeout=1)  # type: ignore[arg-type]
    pelora.stream(["AAPL"], overflow="block")  # type: ignore[arg-type]
    pelora.Hub(conect_timeout=1)  # type: ignore[call-arg]
    pelora.Hub(canary=7)  # type: ignore[arg-type]
    try:
        pass
    except pelora.ConnectError as error:
        print(error.host, error.attempts, error.last_error)


callbacks: tuple[MessageCallback, ErrorCallback, StatusCallback] = (on_quote, on_error, on_status)
version: str = pelora.__version__
logging.getLogger("pelora.pelora").setLevel(logging.INFO)

if __name__ == "__main__":
    loop = asyncio.new_event_loop()
    loop.create_task(main())
    loop.run_forever()

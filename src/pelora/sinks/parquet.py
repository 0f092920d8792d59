"""Quotes into Parquet files, for pandas, polars, DuckDB and Arrow.

One column per quote field, every field, all nullable (a field a quote did not
carry is null), typed as the quote dict types them: text as string, integers
as int32/int64 as on the wire, floats as float64 (the values the client
gives, float32 fields widened exactly), "indices" as a list of strings. The
field table is ``pelora.wire.FIELDS``.

A Parquet file is readable only once closed, so the sink rolls: it writes a
whole file every ``roll_rows`` quotes or ``roll_seconds`` seconds, under a
hidden ``.partial`` name linked to its final name when complete. A crash
loses at most the quotes since the last roll; every ``*.parquet`` in the
directory is whole. File names are unique per sink and per process (the
sink's random token and a number from a process-wide counter), and a file
never replaces another: should the name be taken, the next one is used, so
several sinks and processes may share one directory.

Reading::

    table = pelora.sinks.read_parquet("ticks/")          # a pyarrow.Table
    df = table.to_pandas()                               # pandas
    df = polars.from_arrow(table)                        # or polars.read_parquet("ticks/*.parquet")
    duckdb.sql("SELECT id, avg(price) FROM 'ticks/*.parquet' GROUP BY id")

``python -m pelora.sinks.parquet RECORDING DIR`` turns a recording of
``python -m pelora --record`` into such files, decoding each frame with the
client itself.
"""

from __future__ import annotations

import itertools
import os
import secrets
import sys
import threading
import time
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq

from .. import wire
from .buffered import BufferedSink, SinkError, logger

_ARROW_TYPES = {wire.STRING: pa.string(), wire.STRINGS: pa.list_(pa.string()),
                wire.FLOAT: pa.float64(), wire.DOUBLE: pa.float64(),
                wire.INT32: pa.int32(), wire.SINT64: pa.int64()}

SCHEMA = pa.schema([pa.field(name, _ARROW_TYPES[kind], nullable=True)
                    for _, name, kind in wire.FIELDS])


def to_table(quotes: Iterable[Mapping[str, Any]]) -> pa.Table:
    """Quote dicts as a table of SCHEMA (absent fields null)."""
    return pa.Table.from_pylist(list(quotes), schema=SCHEMA)


# pyarrow looks for pandas (and imports it when installed) on its first
# conversion; done first at interpreter exit, for a sink never closed, that
# import fails and the last file is lost. So the first conversion is now.
to_table([])


def quotes_of(table: pa.Table) -> Iterator[dict[str, Any]]:
    """The rows of a table back as quote dicts: present fields only, in the
    client's key order."""
    for row in table.to_pylist():
        yield {k: v for k, v in row.items() if v is not None}


def parquet_files(directory: str | os.PathLike[str]) -> list[Path]:
    """The complete files of a recording directory, oldest first."""
    return sorted(p for p in Path(directory).glob("*.parquet") if not p.name.startswith("."))


def read_parquet(path: str | os.PathLike[str], columns: list[str] | None = None) -> pa.Table:
    """A file, or every complete file of a directory in time order, as one
    pyarrow.Table of SCHEMA."""
    path = Path(path)
    files = parquet_files(path) if path.is_dir() else [path]
    tables = [pq.read_table(f, schema=SCHEMA, columns=columns) for f in files]
    if not tables:
        empty = SCHEMA if columns is None else pa.schema([SCHEMA.field(c) for c in columns])
        return empty.empty_table()
    return pa.concat_tables(tables)


# Shared by every sink of the process: no two of them number a file alike.
_file_numbers = itertools.count(1)
_file_numbers_lock = threading.Lock()


def _next_file_number() -> int:
    with _file_numbers_lock:
        return next(_file_numbers)


class ParquetSink(BufferedSink):
    """Writes published quotes to Parquet files in ``directory``, one file
    per roll (``roll_rows`` quotes or ``roll_seconds`` seconds, whichever
    comes first). ``publish`` never blocks; beyond ``buffer`` waiting quotes
    (default four rolls) the oldest are dropped and counted."""

    thread_name = "pelora-parquet-sink"

    def __init__(self, directory: str | os.PathLike[str], *, roll_rows: int = 100_000,
                 roll_seconds: float = 60.0, prefix: str = "quotes", compression: str = "zstd",
                 buffer: int | None = None) -> None:
        if roll_rows < 1 or not roll_seconds > 0:
            raise ValueError("roll_rows and roll_seconds must be positive")
        super().__init__(buffer or 4 * roll_rows, wake_at=roll_rows)
        self.directory = Path(directory)
        self.roll_rows = roll_rows
        self.roll_seconds = roll_seconds
        self.prefix = prefix
        self.compression = compression
        self.files: list[Path] = []
        # Tells this sink's files from another process's with the same pid
        # (another host, another container) writing to the same directory.
        self._token = secrets.token_hex(4)
        self._event = threading.Event()

    def wake(self) -> None:
        self._event.set()

    def drain(self) -> None:
        try:
            self.directory.mkdir(parents=True, exist_ok=True)
            probe = self.directory / f".{self.prefix}-probe-{os.getpid()}.partial"
            probe.write_bytes(b"")
            probe.unlink()
        except OSError as error:
            raise SinkError(f"cannot write Parquet files to {self.directory}: "
                            f"{error.strerror or error}") from None
        self.ready()
        while True:
            deadline = time.monotonic() + self.roll_seconds
            while not self.closing and self.pending < self.roll_rows:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._event.clear()
                self.idle = True
                if self.pending >= self.roll_rows or self.closing:
                    break
                self._event.wait(left)
            self.idle = False
            rows = self.take(self.roll_rows)
            if rows:
                self._write_file(rows)
            if self.closing and not self.pending:
                return

    def _file_name(self) -> str:
        stamp = time.strftime("%Y%m%dT%H%M%S", time.gmtime())
        return (f"{self.prefix}-{stamp}-{os.getpid()}-{self._token}-"
                f"{_next_file_number():05d}.parquet")

    def _publish(self, partial: Path) -> Path:
        """Give the complete ``partial`` file a final name of its own: a
        link fails on an existing name, where a rename would replace it."""
        while True:
            final = self.directory / self._file_name()
            try:
                os.link(partial, final)
            except FileExistsError:
                continue
            os.unlink(partial)
            return final

    def _write_file(self, rows: list[Mapping[str, Any]]) -> None:
        partial = self.directory / f".{self._file_name()}.partial"
        try:
            table = to_table(rows)
            pq.write_table(table, partial, compression=self.compression)
            with open(partial, "rb") as f:
                os.fsync(f.fileno())
            final = self._publish(partial)
        except (OSError, pa.ArrowException, TypeError, ValueError) as error:
            logger.error("Parquet file not written in %s (%d quotes lost): %s", self.directory,
                         len(rows), error)
            self.give_up(rows)
            try:
                partial.unlink()
            except OSError:
                pass
            return
        self.files.append(final)
        self.written += len(rows)
        try:
            _fsync_dir(self.directory)
        except OSError as error:  # the file is there; only its survival of a power cut is not sure
            logger.warning("Parquet directory %s not synced: %s", self.directory, error)


def _fsync_dir(directory: Path) -> None:
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# --- from a recording ------------------------------------------------------

def convert(recording: str | os.PathLike[str], directory: str | os.PathLike[str], *,
            roll_rows: int = 100_000) -> tuple[int, int]:
    """Decode a recording of ``python -m pelora --record`` into Parquet files
    in ``directory``, every frame through the client's own decoder. Returns
    (quotes written, frames that could not be decoded)."""
    from ..pelora import _decode_frame
    from ..recording import read_recording

    frames = [f for f in read_recording(recording) if f.kind == "text"]
    errors = 0
    # Room for the whole recording: a converter drops nothing.
    with ParquetSink(directory, roll_rows=roll_rows, roll_seconds=3600,
                     buffer=max(len(frames), 1)) as sink:
        for frame in frames:
            try:
                quote = _decode_frame(frame.payload)
            except Exception:
                errors += 1
                continue
            sink.publish(quote)
    return sink.written, errors


if __name__ == "__main__":
    from pelora.cli.parquet import main

    sys.exit(main())

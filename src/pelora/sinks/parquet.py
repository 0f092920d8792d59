"""Quotes into Parquet files, for pandas, polars, DuckDB and Arrow.

Schema version 2: ``received`` first, the time the quote's frame arrived (a
timestamp in microseconds, UTC), then one column per quote field, every
field, all nullable (a field a quote did not carry is null): ``time`` as a
timestamp in milliseconds, UTC; text as string; the other integers as
int32/int64 as on the wire, nullable, and read by pandas as its nullable
Int32/Int64 (never float64 for a column with gaps); floats as float64 (the
values the client gives, float32 fields widened exactly); "indices" as a
list of strings. The field table is ``pelora.wire.FIELDS``. Each file names
its schema in its metadata (``pelora.schema_version`` and ``pelora.schema``,
the columns and their types as JSON). Files of version 1 (``time`` an int64,
no ``received``) are still read by ``read_parquet``, as version 2.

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

``BarParquetSink`` writes candles (``pelora.bars``) the same way, in files
of a schema of their own (the columns of ``pelora.bars.to_arrow``; its
version in ``pelora.bars_schema_version``, the columns in
``pelora.bars_schema``), named ``bars-...``; ``read_bars`` reads them, and
``read_parquet`` leaves them out.

``python -m pelora.sinks.parquet RECORDING DIR`` turns a recording of
``python -m pelora --record`` into such files, decoding each frame with the
client itself.
"""

from __future__ import annotations

import itertools
import json
import os
import secrets
import sys
import threading
import time
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any

import pyarrow  # type: ignore[import-untyped]
import pyarrow.parquet  # type: ignore[import-untyped]

# pyarrow has no type information: bound once, as Any. Tables, schemas and
# fields below are pyarrow's.
pa: Any = pyarrow
pq: Any = pyarrow.parquet

from .. import bars, wire
from ..options import check_count, check_path, check_seconds, check_text
from .buffered import BufferedSink, SinkError, logger

_ARROW_TYPES = {wire.STRING: pa.string(), wire.STRINGS: pa.list_(pa.string()),
                wire.FLOAT: pa.float64(), wire.DOUBLE: pa.float64(),
                wire.INT32: pa.int32(), wire.SINT64: pa.int64()}
SCHEMA_VERSION = 2
RECEIVED = "received"
RECEIVED_TYPE = pa.timestamp("us", tz="UTC")
TIME_TYPE = pa.timestamp("ms", tz="UTC")  # the quote's own time, milliseconds since the epoch

_QUOTE_FIELDS = [pa.field(name, TIME_TYPE if name == "time" else _ARROW_TYPES[kind], nullable=True)
                 for _, name, kind in wire.FIELDS]
_QUOTE_SCHEMA = pa.schema(_QUOTE_FIELDS)


def _pandas_column(field: Any) -> dict[str, Any]:
    """How pandas should read a column: integers as its nullable Int types."""
    kind = field.type
    if pa.types.is_timestamp(kind):
        return {"pandas_type": "datetimetz", "numpy_type": "datetime64[ns]",
                "metadata": {"timezone": "UTC"}}
    if pa.types.is_integer(kind):
        return {"pandas_type": str(kind), "numpy_type": str(kind).capitalize(), "metadata": None}
    if pa.types.is_floating(kind):
        return {"pandas_type": "float64", "numpy_type": "float64", "metadata": None}
    pandas_type = "list[unicode]" if pa.types.is_list(kind) else "unicode"
    return {"pandas_type": pandas_type, "numpy_type": "object", "metadata": None}


def _schema() -> Any:
    fields = [pa.field(RECEIVED, RECEIVED_TYPE, nullable=True), *_QUOTE_FIELDS]
    pandas = {"index_columns": [], "column_indexes": [],
              "columns": [{"name": f.name, "field_name": f.name, **_pandas_column(f)}
                          for f in fields],
              "creator": {"library": "pelora"}}
    described = {"version": SCHEMA_VERSION,
                 "columns": [{"name": f.name, "type": str(f.type)} for f in fields]}
    return pa.schema(fields, metadata={
        b"pelora.schema_version": str(SCHEMA_VERSION).encode(),
        b"pelora.schema": json.dumps(described).encode(),
        b"pandas": json.dumps(pandas).encode()})


SCHEMA = _schema()


def to_table(quotes: Iterable[Mapping[str, Any]],
             received: Iterable[float | None] | None = None) -> Any:
    """Quote dicts as a table of SCHEMA (absent fields null); ``received``
    gives each quote's receive time in seconds since the epoch (None: null)."""
    columns = pa.Table.from_pylist(list(quotes), schema=_QUOTE_SCHEMA).columns
    rows = len(columns[0]) if columns else 0
    stamps = [None] * rows if received is None else \
        [None if t is None else round(t * 1_000_000) for t in received]
    return pa.Table.from_arrays([pa.array(stamps, RECEIVED_TYPE), *columns], schema=SCHEMA)


# pyarrow looks for pandas (and imports it when installed) on its first
# conversion; done first at interpreter exit, for a sink never closed, that
# import fails and the last file is lost. So the first conversion is now.
to_table([])


def quotes_of(table: Any) -> Iterator[dict[str, Any]]:
    """The rows of a table of SCHEMA back as quote dicts: present fields
    only, in the client's key order, ``time`` in milliseconds as the client
    gives it, without ``received``."""
    if RECEIVED in table.column_names:
        table = table.drop_columns([RECEIVED])
    if "time" in table.column_names:
        at = table.column_names.index("time")
        table = table.set_column(at, "time", table.column(at).cast(pa.int64()))
    for row in table.to_pylist():
        yield {k: v for k, v in row.items() if v is not None}


def as_current_schema(table: Any, schema: Any = SCHEMA) -> Any:
    """A table read from a file of any schema version as ``schema`` (SCHEMA
    or some of its columns): a column the file lacks (``received`` before
    version 2) is null, an int64 ``time`` becomes the timestamp it counts."""
    rows = table.num_rows
    columns = [table.column(f.name).cast(f.type) if f.name in table.column_names
               else pa.nulls(rows, f.type) for f in schema]
    return pa.Table.from_arrays(columns, schema=schema)


# Bar files (``BarParquetSink``): the columns of ``pelora.bars.to_arrow``, a
# version of their own under keys of their own, so that no reader of quote
# files takes one for another.
BARS_SCHEMA_VERSION = 1
BARS_VERSION_KEY = b"pelora.bars_schema_version"


def _bars_schema() -> Any:
    base = bars.arrow_schema()
    described = {"version": BARS_SCHEMA_VERSION,
                 "columns": [{"name": f.name, "type": str(f.type)} for f in base]}
    return base.with_metadata({BARS_VERSION_KEY: str(BARS_SCHEMA_VERSION).encode(),
                               b"pelora.bars_schema": json.dumps(described).encode()})


BARS_SCHEMA = _bars_schema()


def bars_table(items: Iterable[bars.Bar]) -> Any:
    """Bars as a table of BARS_SCHEMA."""
    return bars.to_arrow(items).replace_schema_metadata(BARS_SCHEMA.metadata)


def is_bars_file(schema: Any) -> bool:
    """Whether a file's schema is that of a bar file."""
    return BARS_VERSION_KEY in (schema.metadata or {})


def parquet_files(directory: str | os.PathLike[str]) -> list[Path]:
    """The complete files of a recording directory, oldest first."""
    return sorted(p for p in Path(directory).glob("*.parquet") if not p.name.startswith("."))


def read_parquet(path: str | os.PathLike[str], columns: list[str] | None = None) -> Any:
    """A file, or every complete file of a directory in time order, as one
    pyarrow.Table of SCHEMA (or of its ``columns``), whatever schema
    version each file has. Bar files are left out (``read_bars``)."""
    path = Path(path)
    files = parquet_files(path) if path.is_dir() else [path]
    schema = SCHEMA if columns is None else \
        pa.schema([SCHEMA.field(c) for c in columns], metadata=SCHEMA.metadata)
    tables: list[Any] = []
    for f in files:
        found = pq.read_schema(f)
        if is_bars_file(found):
            continue
        present = set(found.names)
        tables.append(as_current_schema(
            pq.read_table(f, columns=[c for c in schema.names if c in present]), schema))
    return pa.concat_tables(tables) if tables else schema.empty_table()


def read_bars(path: str | os.PathLike[str]) -> Any:
    """A bar file, or every complete bar file of a directory in time order,
    as one pyarrow.Table of BARS_SCHEMA; quote files are left out."""
    path = Path(path)
    files = parquet_files(path) if path.is_dir() else [path]
    tables = [pq.read_table(f).cast(BARS_SCHEMA) for f in files
              if is_bars_file(pq.read_schema(f))]
    return pa.concat_tables(tables) if tables else BARS_SCHEMA.empty_table()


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
        check_count("roll_rows", roll_rows)
        bound = 4 * roll_rows if buffer is None else check_count("buffer", buffer)
        super().__init__(bound, wake_at=roll_rows)
        self.directory = Path(check_path("directory", directory))
        self.roll_rows = roll_rows
        self.roll_seconds = check_seconds("roll_seconds", roll_seconds)
        self.prefix = _check_prefix(prefix)
        self.compression = _check_compression(compression)
        self.files: list[Path] = []
        # Tells this sink's files from another process's with the same pid
        # (another host, another container) writing to the same directory.
        self._token = secrets.token_hex(4)
        self._event = threading.Event()

    def publish(self, quote: Mapping[str, Any], received: float | None = None) -> None:
        """Hand one quote to the sink with the time its frame arrived
        (seconds since the epoch; None: now); returns at once."""
        super().publish((quote, time.time() if received is None else received))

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

    def table_of(self, rows: list[tuple[Any, float]]) -> Any:
        """The file's table of (quote, receive time) rows, as published."""
        return to_table((quote for quote, _ in rows), (t for _, t in rows))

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

    def _write_file(self, rows: list[tuple[Mapping[str, Any], float]]) -> None:
        partial = self.directory / f".{self._file_name()}.partial"
        try:
            table = self.table_of(rows)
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


def _check_prefix(prefix: object) -> str:
    """A file name's start: no directory in it (where the files would go
    unwritten, their quotes lost, roll after roll)."""
    text = check_text("prefix", prefix)
    if "/" in text or os.sep in text or "\0" in text:
        raise ValueError(f"prefix must be the start of a file name, not a path: {text!r}")
    return text


def _check_compression(compression: object) -> str:
    """A codec Parquet files can be written with here ("none", "zstd",
    "snappy", ...): a wrong one would fail every file."""
    name = check_text("compression", compression)
    try:
        if name.lower() == "none" or pa.Codec.is_available(name):
            return name
    except ValueError:  # not a codec pyarrow knows
        pass
    raise ValueError(f"compression {name!r} is not available; for example zstd, snappy, "
                     f"gzip or none")


class BarParquetSink(ParquetSink):
    """A ParquetSink of bars (``pelora.bars.Bar``) instead of quotes: files
    of BARS_SCHEMA, named ``bars-...`` by default; ``publish(bar)``."""

    thread_name = "pelora-parquet-bar-sink"

    def __init__(self, directory: str | os.PathLike[str], *, prefix: str = "bars",
                 **options: Any) -> None:
        super().__init__(directory, prefix=prefix, **options)

    def table_of(self, rows: list[tuple[Any, float]]) -> Any:
        """The file's table of (bar, time made) rows: BARS_SCHEMA."""
        return bars_table(bar for bar, _ in rows)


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
    from ..pelora import decode_frame
    from ..recording import read_recording

    frames = [f for f in read_recording(recording) if f.kind == "text"]
    errors = 0
    # Room for the whole recording: a converter drops nothing.
    with ParquetSink(directory, roll_rows=roll_rows, roll_seconds=3600,
                     buffer=max(len(frames), 1)) as sink:
        for frame in frames:
            try:
                quote = decode_frame(frame.payload)
            except Exception:
                errors += 1
                continue
            sink.publish(quote, frame.t)
    return sink.written, errors


if __name__ == "__main__":
    from pelora.cli.parquet import main

    sys.exit(main())

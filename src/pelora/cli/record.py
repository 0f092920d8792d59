"""python -m pelora --record FILE: every frame the client receives, appended
to FILE in the recording format (``pelora.recording``) with its receive time.

A recording that cannot be written (a full disk) never touches the
connection: the first failed write stops the recording, the run goes on and
``on_failure`` says so."""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import TYPE_CHECKING, TextIO

from ..recording import frame_kind, record_line

if TYPE_CHECKING:
    import picows

    from ..pelora import PeloraListener


class Recorder:
    """Appends frames to ``file`` until a write fails; then closes it and
    calls ``on_failure`` with the error, once."""

    def __init__(self, file: TextIO, on_failure: Callable[[OSError], None]) -> None:
        self.file = file
        self.on_failure = on_failure
        self.error: OSError | None = None

    def write(self, kind: str, payload: bytes, received: float) -> None:
        if self.error is not None:
            return
        try:
            self.file.write(record_line(kind, payload, received))
        except OSError as error:
            self.stop(error)

    def stop(self, error: OSError) -> None:
        self.error = error
        try:
            self.file.close()  # may fail again on what is still buffered: it closes all the same
        except OSError:
            pass
        self.on_failure(error)

    def close(self) -> None:
        if self.error is None:
            try:
                self.file.close()
            except OSError as error:
                self.stop(error)


def recording_listener(recorder: Recorder) -> type[PeloraListener]:
    """A listener class (for ``Connections(listener_class=...)``) that hands
    every frame of every connection to ``recorder`` before handling it as
    ``PeloraListener`` does."""
    from ..pelora import PeloraListener

    class RecordingListener(PeloraListener):
        def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame) -> None:
            recorder.write(frame_kind(frame.msg_type.value), frame.get_payload_as_bytes(),
                           time.time())
            super().on_ws_frame(transport, frame)

    return RecordingListener

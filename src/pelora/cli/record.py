"""python -m pelora --record FILE: every frame the client receives, appended
to FILE in the recording format (``pelora.recording``) with its receive time."""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, TextIO

from ..recording import frame_kind, record_line

if TYPE_CHECKING:
    import picows

    from ..pelora import PeloraListener


def recording_listener(base: type[PeloraListener], sink: TextIO) -> type[PeloraListener]:
    """A listener that writes every frame it receives to ``sink`` before
    handling it as ``base`` does."""

    # The base is the listener class in use, known only at run time.
    class RecordingListener(base):  # type: ignore[misc, valid-type]
        def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame, /) -> None:
            sink.write(record_line(frame_kind(frame.msg_type.value), frame.get_payload_as_bytes(),
                                   time.time()))
            super().on_ws_frame(transport, frame)

    RecordingListener.__qualname__ = RecordingListener.__name__ = f"Recording{base.__name__}"
    return RecordingListener

"""WebSocket frames as bytes, for writing what picows would refuse to."""

from __future__ import annotations

import struct

from picows import WSMsgType

def ws_frame(payload: bytes | str, opcode: int = WSMsgType.TEXT.value, *, fin: bool = True,
             rsv: int = 0, mask: bytes | None = None, length: int | None = None) -> bytes:
    """One WebSocket frame, byte for byte, for writing past picows's checks.

    ``length`` overrides the declared payload length (a lying header);
    ``mask`` (4 bytes) masks the payload, which a server must never do.
    """
    if isinstance(payload, str):
        payload = payload.encode()
    size = len(payload) if length is None else length
    head = bytearray([(0x80 if fin else 0) | (rsv & 7) << 4 | (opcode & 0xF)])
    flag = 0x80 if mask is not None else 0
    if size < 126:
        head.append(flag | size)
    elif size < 1 << 16:
        head.append(flag | 126)
        head += struct.pack("!H", size)
    else:
        head.append(flag | 127)
        head += struct.pack("!Q", size)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


def close_payload(code: int | None, reason: bytes | str = b"") -> bytes:
    """A close frame payload; no code means an empty payload."""
    if isinstance(reason, str):
        reason = reason.encode()
    if code is None:
        return b""
    return struct.pack("!H", code) + reason


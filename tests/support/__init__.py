"""What the tests and the benchmarks share, importable as ``tests.support``
from the repository root (pytest puts it on the path; run benchmarks with
``python -m bench.NAME``).

    framepath.py     the client's message path without a network; drain, sent_frames
    harness.py       Harness and its pytest fixtures (loop, harness, wired); ListChild
    netclient.py     a real client against the local feed (Session, make_session)
    running.py       a real client on a thread of its own (Running, running) and its waits
    gate.py          a TCP front that stalls or hangs up chosen connections (Gate, gate)
    oracle.py        PricingData through protobuf's runtime, the independent reference
    processes.py     finish: wait for a child process or fail the test; read_terminal
    wsfeed.py        a feed made with the websockets library (WsFeed, ws_feed)
    netns.py         NetLab: the feed and a client in two network namespaces, link faults
    readback.py      quotes written as text (float32 fields shortest), read back
    child_client.py  a whole client process, for signal and exit-status tests
    guests.py        GuestChild (guest_child.py in a process of its own), until
    redisserver.py   a real redis-server on a free port, stopped and started at will
    stream_child.py  a whole pelora.stream() program (async or sync), the same
    mutingfeed.py    MutingFeed: the local feed with one connection gone silent on demand
"""

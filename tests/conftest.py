import ssl
from contextlib import contextmanager
from typing import NamedTuple

import pytest

import pelora.pelora
from pelora.feed import LiveSettings, make_tls
from tests.support.feedlog import LoggedFeed

# Fixtures kept with the helpers they drive: loop, harness and wired;
# make_session; running; gate; ws_feed; smalldisk; page_server.
pytest_plugins = ["tests.support.harness", "tests.support.netclient", "tests.support.running",
                  "tests.support.gate", "tests.support.wsfeed", "tests.support.smalldisk",
                  "tests.support.webpage"]


class Tls(NamedTuple):
    context: ssl.SSLContext  # server side, certificate for 127.0.0.1 and localhost
    ca_pem: str              # the CA this test process trusts
    directory: str           # make_tls(directory, ...) issues more from the same CA


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """A throwaway CA that the whole test process trusts through SSL_CERT_FILE
    (ssl.create_default_context() reads it on every call)."""
    directory = str(tmp_path_factory.mktemp("tls"))
    context, ca_pem = make_tls(directory)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("SSL_CERT_FILE", ca_pem)
        yield Tls(context, ca_pem, directory)


@contextmanager
def logged_feed(tls, monkeypatch, **settings):
    with LoggedFeed(tls.context, **settings) as server:
        monkeypatch.setenv("PELORA_FEED_HOST", server.host_port)
        yield server


@pytest.fixture
def feed(request, tls, monkeypatch):
    """A running LoggedFeed, with the live feed's behaviours; PELORA_FEED_HOST
    points at it for the test. A test marked ``uncapped_feed`` (its sets go far
    past the live feed's cap of symbols per connection on purpose) gets one
    without the cap, and so do the fixtures built on ``feed``."""
    settings = {}
    if request.node.get_closest_marker("uncapped_feed") is not None:
        settings["live"] = LiveSettings(symbols_per_connection=0)
    with logged_feed(tls, monkeypatch, **settings) as server:
        yield server


@pytest.fixture(autouse=True)
def no_hidden_frame_references():
    """Builds that check coroutine frames (the sanitizer build) record every
    body found suspended with a reference outside its slots: none may be."""
    take = getattr(pelora.pelora, "_frame_check_failures", None)
    yield
    if take is not None:
        assert take() == []

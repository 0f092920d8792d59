import ssl
from typing import NamedTuple

import pytest

import pelora.pelora
from pelora.feed import make_tls
from tests.support.feedlog import LoggedFeed

# Fixtures kept with the helpers they drive: loop, harness and wired;
# make_session; running; gate; ws_feed; smalldisk.
pytest_plugins = ["tests.support.harness", "tests.support.netclient", "tests.support.running",
                  "tests.support.gate", "tests.support.wsfeed", "tests.support.smalldisk"]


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


@pytest.fixture
def feed(tls, monkeypatch):
    """A running LoggedFeed; PELORA_FEED_HOST points at it for the test."""
    with LoggedFeed(tls.context) as server:
        monkeypatch.setenv("PELORA_FEED_HOST", server.host_port)
        yield server


@pytest.fixture(autouse=True)
def no_hidden_frame_references():
    """Builds that check coroutine frames (the sanitizer build) record every
    body found suspended with a reference outside its slots: none may be."""
    take = getattr(pelora.pelora, "_frame_check_failures", None)
    yield
    if take is not None:
        assert take() == []

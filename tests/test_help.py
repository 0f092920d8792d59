"""help(pelora.pelora.Pelora) as a reference: every public method says what
it does, every setting its meaning and its true default, every callback its
argument."""

import pydoc

import pytest

from pelora.pelora import Pelora, PeloraListener

SETTINGS = ["connect_timeout", "handshake_timeout", "min_backoff", "max_backoff",
            "backoff_multiplier", "backoff_jitter", "min_stable_secs"]
PUBLIC = ["start_websocket", "close_websocket", "subscribe", "unsubscribe",
          "check_round_trip_time", "start_ticker", "stop_signal_handler", "run_in_thread"]


@pytest.mark.parametrize("name", SETTINGS)
def test_each_setting_names_its_default(loop, name):
    default = getattr(Pelora(loop), name)
    doc = getattr(Pelora, name).__doc__
    assert f"(default {default!r}" in doc, doc
    assert "NotImplementedError" in doc


@pytest.mark.parametrize("name", PUBLIC)
def test_each_public_method_says_what_it_returns(name):
    doc = getattr(Pelora, name).__doc__ or ""
    assert len(doc) > 80 and ("Returns" in doc or "returns" in doc), doc


def test_the_callbacks_arguments_are_named():
    doc = Pelora.start_websocket.__doc__
    for text in ("message_update_callback(quote)", "error_callback(error)",
                 'open_callback(text): the text "Socket opened."',
                 'close_callback(text): the text "Socket closed."', "exception object"):
        assert text in doc, text


def test_help_of_both_classes_reads_as_a_reference():
    text = pydoc.render_doc(Pelora, renderer=pydoc.plaintext)
    assert "PELORA_FEED_HOST" in text and "KeyboardInterrupt" in text
    assert all(name in text for name in SETTINGS + PUBLIC)
    listener = pydoc.render_doc(PeloraListener, renderer=pydoc.plaintext)
    for name in ("on_ws_connected", "on_ws_frame", "on_ws_disconnected", "send_user_specific_ping"):
        assert len(getattr(PeloraListener, name).__doc__.split("--\n\n")[-1]) > 60, name
        assert name in listener

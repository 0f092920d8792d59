"""help(pelora.pelora.Pelora) as a reference: every public method says what
it does, every setting its meaning and its true default, every callback its
argument; and what help() shows is what the stub says."""

import importlib.util
import inspect
import pydoc
import subprocess
import sys
from pathlib import Path

import pytest

import pelora.pelora as mod
from pelora.pelora import Pelora, PeloraListener

GENERATOR = Path(__file__).resolve().parent.parent / "scripts" / "stub_docstrings.py"
_spec = importlib.util.spec_from_file_location("stub_docstrings", GENERATOR)
stub_docstrings = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = stub_docstrings  # dataclasses looks its module up
_spec.loader.exec_module(stub_docstrings)
STUB_DOCS = stub_docstrings.stub_docs()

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


def _compiled_doc(owner: str, name: str) -> str | None:
    obj = getattr(mod, owner) if owner else mod
    if name:
        obj = inspect.getattr_static(obj, name)
        obj = obj.__func__ if isinstance(obj, staticmethod) else obj
    return obj.__doc__


@pytest.mark.parametrize("doc", STUB_DOCS, ids=lambda d: d.qualname or "module")
def test_compiled_docstring_is_the_stubs(doc):
    assert doc.text, f"{doc.qualname or 'the module'} has no docstring in pelora.pyi"
    assert _compiled_doc(doc.owner, doc.name) == doc.text


@pytest.mark.parametrize("cls", [Pelora, PeloraListener])
def test_every_compiled_member_is_documented_in_the_stub(cls):
    documented = {d.name for d in STUB_DOCS if d.owner == cls.__name__}
    assert set(vars(cls)) - documented - {"__init__", "__new__", "__doc__", "__module__"} == set()
    assert "" in documented


def test_the_extensions_docstrings_are_generated_from_the_current_stub():
    result = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr

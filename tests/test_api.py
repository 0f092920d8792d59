"""The public surface as users see it: the reference in docs/api.md names
exactly the public names, the Quote type matches the decoder's fields, and
the package's conveniences hold."""

import doctest
import importlib
import importlib.metadata
import re
import subprocess
import sys
import typing
from pathlib import Path

import pytest

import pelora
import pelora.pelora
from pelora import Quote, wire

API_DOC = Path(__file__).resolve().parents[1] / "docs" / "api.md"
# The modules the reference documents, each under a "## `module`" heading.
MODULES = ("pelora", "pelora.pelora", "pelora.streaming", "pelora.hub", "pelora.connections",
           "pelora.sinks", "pelora.consume", "pelora.bars")

TYPE_OF_KIND = {wire.STRING: str, wire.STRINGS: list[str], wire.FLOAT: float,
                wire.DOUBLE: float, wire.INT32: int, wire.SINT64: int}


def documented_names() -> dict[str, set[str]]:
    """Module -> the backquoted names in the ### headings of its section."""
    sections: dict[str, set[str]] = {}
    current = None
    for line in API_DOC.read_text(encoding="utf-8").splitlines():
        if line.startswith("## "):
            match = re.fullmatch(r"## `([\w.]+)`", line)
            current = sections.setdefault(match.group(1), set()) if match else None
        elif line.startswith("### ") and current is not None:
            current.update(re.findall(r"`([A-Za-z_][\w.]*)", line))
    return sections


def public_names(module_name: str) -> set[str]:
    """``__all__`` where the module has one, else its names without a leading
    underscore; for each class defined in the module, Class.member for its
    own public members."""
    module = importlib.import_module(module_name)
    names = set(getattr(module, "__all__", None) or
                (n for n in dir(module) if not n.startswith("_")))
    for name in list(names):
        obj = getattr(module, name)
        if isinstance(obj, type) and obj.__module__ == module_name:
            names |= {f"{name}.{member}" for member in vars(obj) if not member.startswith("_")}
    return names


@pytest.mark.parametrize("module_name", MODULES)
def test_reference_documents_every_public_name(module_name):
    documented = documented_names().get(module_name, set())
    public = public_names(module_name)
    assert not public - documented, f"public but not in docs/api.md: {sorted(public - documented)}"
    assert not documented - public, f"in docs/api.md but not public: {sorted(documented - public)}"


def test_reference_covers_only_listed_modules():
    assert set(documented_names()) == set(MODULES)


def test_package_conveniences():
    assert pelora.__version__ == importlib.metadata.version("pelora")
    assert pelora.Pelora is pelora.pelora.Pelora
    assert pelora.PeloraListener is pelora.pelora.PeloraListener
    for name in pelora.__all__:
        assert hasattr(pelora, name), name
    assert set(pelora.__all__) <= set(dir(pelora))
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        pelora.nothing  # noqa: B018


def test_importing_the_package_leaves_the_extension_unloaded():
    code = ("import sys, pelora, pelora.wire; "
            "assert 'pelora.pelora' not in sys.modules and 'picows' not in sys.modules; "
            "from pelora import Pelora; assert 'pelora.pelora' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)


def test_quote_type_is_the_decoders_field_list():
    hints = typing.get_type_hints(Quote)
    assert list(hints) == [name for _, name, _ in wire.FIELDS]
    assert hints == {name: TYPE_OF_KIND[kind] for _, name, kind in wire.FIELDS}
    assert Quote.__required_keys__ == frozenset()


def test_reference_key_table_is_the_quote_type():
    text = API_DOC.read_text(encoding="utf-8").split("## Quote keys", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(\w+)` \| ([\w\[\]]+)[^|]*\|", text, re.MULTILINE)
    hints = typing.get_type_hints(Quote)
    assert [key for key, _ in rows] == list(hints)
    assert {key: kind for key, kind in rows} == {
        key: "list[str]" if hint == list[str] else hint.__name__ for key, hint in hints.items()}


def test_a_quote_with_every_field_has_the_declared_types(harness):
    sample = {wire.STRING: "x", wire.STRINGS: ["^GSPC", "^DJI"], wire.FLOAT: 1.5,
              wire.DOUBLE: 2.5, wire.INT32: -3, wire.SINT64: 1 << 40}
    fields = {name: sample[kind] for _, name, kind in wire.FIELDS}
    kind, quote = harness.decode(wire.envelope(wire.encode(fields)))
    assert kind == "msg"
    hints = typing.get_type_hints(Quote)
    assert list(quote) == list(hints)
    for key, hint in hints.items():
        if typing.get_origin(hint) is list:
            assert type(quote[key]) is list and all(type(v) is str for v in quote[key]), key
        else:
            assert type(quote[key]) is hint, key


def test_reference_examples_give_what_they_show():
    failed, attempted = doctest.testfile(str(API_DOC), module_relative=False,
                                         optionflags=doctest.NORMALIZE_WHITESPACE)
    assert attempted and not failed

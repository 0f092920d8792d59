"""The package's layout rules, read from its sources: a ``__main__`` only
calls a ``main()``; no module imports a ``__main__``; nothing outside the
local feed imports it (the client, the command lines and the sinks must not
need the test feed); no module reaches into another's underscore names."""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "src" / "pelora"
MODULES = sorted(PACKAGE.rglob("*.py"))


def _name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(path: Path) -> list[tuple[str, list[str]]]:
    """(module imported, names taken from it) for each import, relative
    ones resolved against ``path``'s package."""
    package = _name(path) if path.name == "__init__.py" else _name(path).rpartition(".")[0]
    found = []
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found += [(alias.name, []) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            parts = package.split(".")
            base = parts[:len(parts) - node.level + 1] if node.level else []
            module = ".".join([*base, *([node.module] if node.module else [])])
            found.append((module, [alias.name for alias in node.names]))
    return found


@pytest.mark.parametrize("path", [p for p in MODULES if p.name == "__main__.py"],
                         ids=lambda p: _name(p))
def test_a_main_module_only_calls_a_main(path):
    body = ast.parse(path.read_text()).body
    rest = [ast.unparse(node) for node in body if not isinstance(node, (ast.Import, ast.ImportFrom))]
    assert rest == ["sys.exit(main())"], path


def test_no_module_imports_a_main_or_the_feed_from_outside_it():
    wrong = []
    for path in MODULES:
        in_feed = _name(path).startswith("pelora.feed")
        for module, names in _imports(path):
            taken = [module] + [f"{module}.{name}" for name in names]
            if any(t.endswith(".__main__") for t in taken):
                wrong.append(f"{_name(path)} imports {module}")
            if not in_feed and any(t == "pelora.feed" or t.startswith("pelora.feed.")
                                   for t in taken):
                wrong.append(f"{_name(path)} imports {module}")
    assert wrong == []


def test_no_module_takes_another_modules_underscore_names():
    # The compiled module's underscore members are its own documented surface.
    wrong = [f"{_name(path)}: from {module} import {name}"
             for path in MODULES for module, names in _imports(path)
             if module.startswith("pelora") and module != "pelora.pelora"
             for name in names if name.startswith("_") and not name.startswith("__")]
    wrong += [f"{_name(path)} imports {module}" for path in MODULES
              for module, _ in _imports(path)
              if module.startswith("pelora") and any(part.startswith("_") and part != "__main__"
                                                      for part in module.split("."))]
    assert wrong == []

# Thin entry points; the work is in scripts/.
PY := .venv/bin/python

.PHONY: test demo bench fuzz setup cpp-test py-test clean

setup:
	scripts/bootstrap.sh test

test: setup
	scripts/cpp-tests.sh
	.venv/bin/pytest -q -p no:cacheprovider tests

clean:
	rm -rf build .venv

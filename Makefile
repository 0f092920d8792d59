# Thin entry points; the work is in scripts/.
PY := .venv/bin/python

.PHONY: test test-asan demo bench perf-check fuzz fuzz-smoke setup clean dist install-test typecheck soak soak-client

setup:
	scripts/bootstrap.sh test

test: setup
	scripts/cpp-tests.sh
	.venv/bin/pytest -q -p no:cacheprovider tests

test-asan: setup
	scripts/test-asan.sh

demo:
	scripts/demo.sh

clean:
	rm -rf build .venv dist

bench:
	scripts/bench.sh

perf-check:
	scripts/perf-check.sh

fuzz:
	scripts/fuzz.sh

fuzz-smoke:
	FUZZ_SECONDS=20 scripts/fuzz.sh

# Distributions and how users get them (docs/packaging.md).
dist:
	scripts/dist.sh

install-test:
	scripts/install-test.sh

typecheck:
	scripts/typecheck.sh

# Not in CI: about 30 minutes each (SOAK_SECONDS=420 for a short one); a
# short form of the first runs in the suite (tests/test_soak.py).
soak:
	scripts/soak.sh

soak-client:
	scripts/soak.sh --client

# The two everyday commands: `make run` and `make test`.
SHELL := /bin/bash
BUILD_DIR := build/dev
JOBS ?= $(shell nproc)
SERVERS_ENV ?= /tmp/qv-test-servers/env
# make run HEADLESS=1: run the window under xvfb-run.
HEADLESS ?= 0

.PHONY: deps build run test test-unit test-asan test-tsan servers-start servers-stop fuzz bench clean

deps:
	@bash scripts/install-deps.sh
	@bash scripts/install-mcp-peers.sh || echo "deps: the MCP peers could not be installed; their tests skip (fail in CI)"

build: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

run: build
	@HEADLESS=$(HEADLESS) bash scripts/run.sh $(BUILD_DIR)/src/quorvanta

# MONGOC_DISABLE_SHM: libmongoc keeps a /dev/shm segment per process (made as the library loads),
# left behind by every process the tests kill; a later process given the same pid warns on its
# standard error, which tests of the program's own output would read.
test: build
	@if [ "$${CI:-}" = "true" ]; then \
	  mkdir -p build; echo "fuzz: running the fuzz targets for 60 s (log in build/fuzz.log)"; \
	  bash scripts/fuzz.sh 60 > build/fuzz.log 2>&1 || { tail -50 build/fuzz.log; exit 1; }; \
	  grep -E '^fuzz:|number_of_executed_units' build/fuzz.log; \
	fi
	@bash scripts/test-servers.sh start --partial-ok
	@set -o pipefail; set -a; [ -f $(SERVERS_ENV) ] && . $(SERVERS_ENV); set +a; \
	  export MONGOC_DISABLE_SHM=1; \
	  status=0; ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600 || status=$$?; \
	  bash scripts/test-servers.sh stop; \
	  exit $$status

test-unit: build
	@MONGOC_DISABLE_SHM=1 ctest --test-dir $(BUILD_DIR) -L unit --output-on-failure -j $(JOBS)

# The whole suite under a sanitizer preset; fails on any report of any process (scripts/sanitize.sh).
test-asan: deps
	@bash scripts/sanitize.sh asan all

test-tsan: deps
	@bash scripts/sanitize.sh tsan all

servers-start: deps
	@bash scripts/test-servers.sh start

servers-stop:
	@bash scripts/test-servers.sh stop

fuzz: deps
	@bash scripts/fuzz.sh $${FUZZ_SECONDS:-60}

bench: build
	@bash scripts/bench.sh

clean:
	rm -rf build

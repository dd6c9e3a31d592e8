# The two everyday commands: `make run` and `make test`. Both set up the machine first.
PRESET ?= $(if $(CI),ci,dev)
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: setup configure build run test bench format clean

setup:
	@scripts/setup

configure: setup
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/src/main/nuvra_desktop ]; then \
	  exec $(BUILD_DIR)/src/main/nuvra_desktop $(ARGS); \
	else \
	  echo "make run: no program is built yet (nuvra_desktop does not exist in this tree)"; exit 1; \
	fi

test: build
	@ctest --preset $(PRESET)

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/run-benchmarks build/release/bench

format:
	@git ls-files '*.cc' '*.h' | xargs -r clang-format -i

clean:
	@rm -rf build

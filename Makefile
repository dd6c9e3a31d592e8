# The two everyday commands: `make run` and `make test`. Both set up the machine first.
# One preset for everyone, CI included: what CI compiles is what a fresh clone compiles.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
# Sanitized tests are several times heavier; fewer at a time keep their timeouts honest.
SANITIZE_JOBS ?= 5

.PHONY: setup configure build run test test-sanitize test-asan test-tsan bench format clean

setup:
	@scripts/setup

configure: setup
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The desktop hydrates its runtime payload (Node and the agent gateway that scripts/setup
# installed) from the one packed here, and starts from build/<preset>/desktop, laid out as an
# installation: its work bar reaches the tavrel bridge beside it.
run: build
	@scripts/build-runtime-payload
	@scripts/lay-out-desktop $(BUILD_DIR) $(BUILD_DIR)/desktop resources/runtime-payload
	@exec $(BUILD_DIR)/desktop/nuvra_desktop $(ARGS)

# Each run gets a temporary root of its own; a process of the run still alive at the end fails it.
test: build
	@scripts/suite-processes ctest --preset $(PRESET)

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer
# (own build folders; not part of CI).
test-sanitize: test-asan test-tsan

test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@scripts/suite-processes ctest --preset asan -j $(SANITIZE_JOBS)
	@scripts/suite-processes ctest --preset asan-windows -j $(SANITIZE_JOBS)

# ThreadSanitizer's fixed shadow layout does not fit every address the kernel may hand out when
# mmap randomisation uses more than 28 bits; the suite then runs with randomisation turned off.
TSAN_RUN = $(shell [ "$$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && \
  echo setarch $$(uname -m) -R)

test-tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@scripts/suite-processes $(TSAN_RUN) ctest --preset tsan -j $(SANITIZE_JOBS)

bench: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@scripts/suite-processes scripts/run-benchmarks build/release/bench

format:
	@git ls-files '*.cc' '*.h' | xargs -r clang-format -i

clean:
	@rm -rf build

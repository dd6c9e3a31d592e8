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

# Configured once, and again when the presets change or the build tree lost its cache; the build
# itself reruns CMake when a CMakeLists.txt changed.
configure: setup $(BUILD_DIR)/build.ninja

$(BUILD_DIR)/build.ninja: CMakePresets.json | setup
	@cmake --preset $(PRESET) >/dev/null
	@touch $@

BUILD = cmake --build --preset $(PRESET) -j $(JOBS)

build: configure
	@$(BUILD)

# The desktop hydrates its runtime payload (Node and the agent gateway that scripts/setup
# installed) from the one packed here, and starts from build/<preset>/desktop, laid out as an
# installation: its work bar reaches the tavrel bridge beside it.
# Its terminal keeps to what a user needs: no line per build step (the compiler's warnings and
# errors still show), and from the desktop where its data is, that it is up, and errors.
run: configure
	@[ -x $(BUILD_DIR)/src/main/nuvra_desktop ] || \
	  echo "make run: building $(BUILD_DIR) (the first build takes a while)"
	@$(BUILD) -- --quiet
	@scripts/build-runtime-payload
	@scripts/lay-out-desktop $(BUILD_DIR) $(BUILD_DIR)/desktop build/runtime-payload
	@exec scripts/run-desktop $(BUILD_DIR)/desktop $(ARGS)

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

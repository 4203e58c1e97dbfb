# Set-up and everyday commands. Every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DOSTRIVEL_WERROR=ON
endif

.PHONY: deps configure build run test unit e2e test-devices bench build-tsan test-tsan build-asan test-asan fuzz-build fuzz fuzz-replay clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/ostrivel

unit: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --repeat until-pass:3 --timeout 180

e2e: build
	bash tests/e2e/run.sh $(BUILD)/bin/ostrivel

test: unit e2e

# Real capture devices (v4l2loopback, snd-aloop); needs root, not part of `make test`.
test-devices: build
	bash tests/e2e/devices/run.sh $(BUILD)/bin/ostrivel

bench: build
	bash bench/run.sh $(BUILD)

# ThreadSanitizer build of the concurrent modules' tests.
build-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DOSTRIVEL_TSAN=ON -DOSTRIVEL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) -L tsan --output-on-failure --repeat until-pass:3 --timeout 300

# AddressSanitizer and UndefinedBehaviorSanitizer build of every unit test: leaks are reported,
# the first undefined behaviour stops the test.
build-asan: deps
	@cmake -S . -B build-asan -G Ninja -DOSTRIVEL_ASAN=ON -DOSTRIVEL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp" \
	  UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
	  ctest -j $(JOBS) --output-on-failure --repeat until-pass:3 --timeout 300

# Fuzz targets of the parsers of outside bytes (clang 14 and libFuzzer, in build-fuzz).
# `make fuzz` runs each for FUZZ_SECONDS; `make fuzz-replay` runs the kept corpus once.
FUZZ_SECONDS ?= 60
fuzz-build: deps
	@cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

fuzz-replay: fuzz-build
	bash fuzz/run.sh --replay build-fuzz

clean:
	rm -rf $(BUILD) build-tsan build-asan build-fuzz

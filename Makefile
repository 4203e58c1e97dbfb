# Set-up and everyday commands. Every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DOSTRIVEL_WERROR=ON
endif

.PHONY: deps configure build run test unit e2e bench test-tsan clean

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

bench: build
	bash bench/run.sh $(BUILD)

# ThreadSanitizer build of the concurrent modules' tests.
test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DOSTRIVEL_TSAN=ON -DOSTRIVEL_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) -L tsan --output-on-failure --repeat until-pass:3 --timeout 300

clean:
	rm -rf $(BUILD) build-tsan

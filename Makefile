# Korvane: `make run` sets up, builds and starts the app; `make test` sets up, builds and runs every suite.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
# Extra arguments for one suite, e.g. `make test-unit ARGS="-R Store"` or `make test-ui ARGS=src/pages`.
ARGS       ?=

.PHONY: all setup build run test test-unit test-asan test-ui test-phone test-sdk test-e2e test-package check check-full package bench fuzz clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/src/shell/korvane

test: build
	@scripts/test-all $(BUILD) $(ASAN_BUILD)

# One suite each; scripts/test-all names them.
test-unit test-ui test-phone test-sdk test-e2e: build
	@scripts/test-all $(BUILD) $(ASAN_BUILD) $(@:test-%=%) -- $(ARGS)

test-asan: setup
	@scripts/test-all $(BUILD) $(ASAN_BUILD) asan -- $(ARGS)

test-package: build
	@scripts/test-all $(BUILD) $(ASAN_BUILD) package

# What a machine checks before the tests: formatting, lint, include direction, the Debug build, clang-tidy.
check: setup
	@scripts/check

# The same with the C++ tests under ThreadSanitizer.
check-full: setup
	@scripts/check all

# The Debian package: build-release/korvane_*.deb (-O2 with debug information, stripped into the package).
package: setup
	@scripts/package

bench: build
	@scripts/bench $(BUILD)

fuzz: setup
	@scripts/fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz build-release build-debug build-tsan ui/dist sdk/node/dist

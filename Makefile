# Korvane: `make run` sets up, builds and starts the app; `make test` sets up, builds and runs every suite.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all setup build run test test-unit test-asan test-ui test-sdk test-e2e bench fuzz clean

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

bench: build
	@scripts/bench $(BUILD)

fuzz: setup
	@scripts/fuzz

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz ui/dist sdk/node/dist

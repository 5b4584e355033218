# Front door: `make demo` runs the library's main job, `make test` runs every test.
# Both install what they need first (scripts/deps.sh is idempotent): the demo only the build tools,
# libcurl and yyjson; the tests everything else as well.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SO_TARGET := velmora-orvanta-iptv-m3u-source-client

.PHONY: deps deps-demo build demo test android bench clean

deps:
	@bash scripts/deps.sh test

deps-demo:
	@bash scripts/deps.sh demo

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOVIPTV_BUILD_TESTS=ON -DOVIPTV_BUILD_TOOLS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Only the library and the reference host: the tests' packages need not be installed.
demo: deps-demo
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOVIPTV_BUILD_TESTS=OFF -DOVIPTV_BUILD_TOOLS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(SO_TARGET) oviptv
	@$(BUILD)/oviptv tree --offline examples/playlist.m3u

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Android x86-64 API 28 compile-and-link check (needs ../shared/android-api28).
android: deps
	@JOBS=$(JOBS) bash tests/check_android.sh $(BUILD)-android

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVIPTV_BUILD_BENCH=ON -DOVIPTV_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@$(BUILD)-bench/bench/oviptv_bench

clean:
	rm -rf $(BUILD) $(BUILD)-*

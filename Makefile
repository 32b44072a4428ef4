# make test : install what is missing, build, run the test suite (normal and sanitizer builds)
# make test-windows : cross-compile the Windows platform layer and run its tests under wine
# make demo : install what is missing, build, run the development server and a worker
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-asan
WIN_BUILD ?= build-windows
# A compiler cache speeds up rebuilds when the machine has one; nothing needs it.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: deps build build-asan build-windows test test-fast test-asan test-windows demo bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON $(LAUNCHER)
	cmake --build $(SAN_BUILD) -j$(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan: build-asan
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# The Windows platform layer (src/platform/windows), cross-compiled with mingw-w64 and run
# under wine in a wine prefix of its own build folder.
build-windows: deps
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTARNIX_PLATFORM_ONLY=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(WIN_BUILD) -j$(JOBS)

test-windows: build-windows
	cd $(WIN_BUILD) && WINEDEBUG=-all ctest --output-on-failure

test: test-fast test-asan test-windows

demo: build
	BUILD=$(BUILD) scripts/demo.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(WIN_BUILD)

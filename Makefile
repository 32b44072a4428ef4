# make test : install what is missing, build, run the test suite (normal and sanitizer builds),
#             then the Windows builds and their tests under wine (make test-windows)
# make build-windows : cross-compile tarnix-worker.exe and the Windows test programs (mingw-w64),
#             with jsoncpp and libcurl built once from Debian's sources (scripts/windows-deps.sh)
# make test-windows : the Windows test programs under wine, and the Windows worker under wine
#             against the fake platform of the Linux build (ctest label "wine")
# make demo : install what is missing, build, run the development server and a worker
# make dist : the release archives in dist/ (Linux tar.gz, Windows zip, SHA256SUMS, debug files)
# make test-dist : the archived programs end to end (Linux natively, Windows under wine)
# make fuzz : build the fuzz targets with clang and run each for FUZZ_SECONDS (default 60)
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-asan
WIN_BUILD ?= build-windows
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++
# A compiler cache speeds up rebuilds when the machine has one; nothing needs it.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
endif

.PHONY: deps build build-asan build-windows test test-fast test-asan test-windows demo bench fuzz clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNIX_SANITIZE=ON $(LAUNCHER)
	cmake --build $(SAN_BUILD) -j$(JOBS)

# The tests labelled "wine" run the Windows worker: they belong to test-windows.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -LE wine

test-asan: build-asan
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS) -LE wine

# The whole program for Windows, cross-compiled with mingw-w64; its tests run under wine in a
# wine prefix of its own build folder.
build-windows: deps
	@deps=$$(JOBS=$(JOBS) scripts/windows-deps.sh) || exit 1; \
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "-DTARNIX_WINDOWS_DEPS=$$(echo $$deps | tr ' ' ';')" \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(WIN_BUILD) -j$(JOBS)

# One wine process per test program; the end-to-end tests (Linux programs of $(BUILD)) start
# $(WIN_BUILD)/tarnix-worker.exe under wine in the same prefix.
test-windows: build build-windows
	cd $(WIN_BUILD) && WINEDEBUG=-all ctest --output-on-failure
	cd $(BUILD) && WINEDEBUG=-all WINEPREFIX=$(abspath $(WIN_BUILD))/wine \
	  TARNIX_WINDOWS_WORKER=$(abspath $(WIN_BUILD))/tarnix-worker.exe ctest --output-on-failure -L wine

# The Linux builds and tests say their result before anything Windows is fetched or built.
test:
	$(MAKE) test-fast test-asan
	@echo "Linux tests (normal and sanitizer builds): passed"
	$(MAKE) test-windows
	$(MAKE) test-dist

demo: build
	BUILD=$(BUILD) scripts/demo.sh

# libFuzzer targets (clang only; not part of the test suite). Each runs for FUZZ_SECONDS on its
# corpus folder under $(FUZZ_BUILD); a crash leaves its input there as crash-*.
FUZZ_TARGETS := image_size text_statistics
FUZZ_FLAGS := -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
	-Isrc -Itests/data $(shell pkg-config --cflags jsoncpp)

fuzz:
	mkdir -p $(FUZZ_BUILD)
	for t in $(FUZZ_TARGETS); do \
	  $(FUZZ_CXX) $(FUZZ_FLAGS) tests/data/fuzz/$${t}_fuzz.cpp src/data/file_kinds.cpp \
	    $(shell pkg-config --libs jsoncpp) -o $(FUZZ_BUILD)/fuzz_$$t || exit 1; \
	done
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus-$$t; \
	  (cd $(FUZZ_BUILD) && ./fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 corpus-$$t) || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(WIN_BUILD) $(FUZZ_BUILD) $(DIST_BUILD) $(DIST)

# Release archives. The Linux program of the release build links jsoncpp, libcurl (built once
# from Debian's sources, scripts/linux-deps.sh) and the C++ runtime statically; the Windows
# program is that of $(WIN_BUILD). scripts/dist.sh strips both, keeps their debug files beside
# the archives and checks the Linux program's libraries and C library symbols. The compiler cache
# keeps absolute paths (no CCACHE_BASEDIR) for the release build, so that the build's own path
# mapping gives the same program with or without the cache.
DIST ?= dist
DIST_BUILD ?= build-dist

.PHONY: build-dist build-dist-windows dist test-dist

build-dist: deps
	@deps=$$(JOBS=$(JOBS) scripts/linux-deps.sh) || exit 1; \
	cmake -S . -B $(DIST_BUILD) "-DTARNIX_LINUX_DEPS=$$(echo $$deps | tr ' ' ';')" -DTARNIX_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	CCACHE_BASEDIR= cmake --build $(DIST_BUILD) -j$(JOBS) --target tarnix-worker

# Only the Windows program (make build-windows builds its test programs too).
build-dist-windows: deps
	@deps=$$(JOBS=$(JOBS) scripts/windows-deps.sh) || exit 1; \
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "-DTARNIX_WINDOWS_DEPS=$$(echo $$deps | tr ' ' ';')" \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(WIN_BUILD) -j$(JOBS) --target tarnix-worker

dist: build-dist build-dist-windows
	scripts/dist.sh $(DIST_BUILD)/tarnix-worker $(WIN_BUILD)/tarnix-worker.exe $(DIST)

# The tests labelled "dist" of $(BUILD) unpack the Linux archive; the Windows worker's sweep
# under wine runs again with the program unpacked from the zip.
test-dist: build dist
	rm -rf $(DIST_BUILD)/unpacked && mkdir -p $(DIST_BUILD)/unpacked
	python3 -m zipfile -e $(DIST)/tarnix-worker-*-windows-x86_64.zip $(DIST_BUILD)/unpacked
	cd $(BUILD) && TARNIX_DIST_FOLDER=$(abspath $(DIST)) ctest --output-on-failure -L dist
	cd $(BUILD) && WINEDEBUG=-all WINEPREFIX=$(abspath $(WIN_BUILD))/wine \
	  TARNIX_WINDOWS_WORKER=$$(ls $(abspath $(DIST_BUILD))/unpacked/*/tarnix-worker.exe) \
	  ctest --output-on-failure -L wine -R 'VersionNamesWindows|PairsRunsASweep'

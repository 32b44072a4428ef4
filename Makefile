# make test : install what is missing, build, run the test suite (normal and sanitizer builds),
#             then the Windows builds and their tests under wine (make test-windows)
# make test-tsan : the threaded test programs (agent, jobs, data, update, net) built with clang's
#             ThreadSanitizer and run; a data race fails them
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
TSAN_BUILD ?= build-tsan
TSAN_CC ?= clang
TSAN_CXX ?= clang++
TSAN_TESTS := test_agent test_jobs test_data test_update test_net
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

.PHONY: deps build build-asan build-tsan build-windows test test-fast test-asan test-tsan test-windows demo bench fuzz clean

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

# Only the threaded test programs (and the worker they start), with ThreadSanitizer. Debian's
# libcurl and OpenSSL are not instrumented; scripts/tsan-suppressions.txt names what is left out.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=$(TSAN_CC) \
	  -DCMAKE_CXX_COMPILER=$(TSAN_CXX) -DTARNIX_TSAN=ON $(LAUNCHER)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TESTS)

test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath scripts/tsan-suppressions.txt)" \
	  ctest --output-on-failure -j$(JOBS) -LE wine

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
	$(MAKE) test-fast test-asan test-tsan
	@echo "Linux tests (normal and sanitizer builds): passed"
	$(MAKE) test-windows
	$(MAKE) test-dist

demo: build
	BUILD=$(BUILD) scripts/demo.sh

# libFuzzer targets (clang), one for every parser of outside input (tests/fuzz/CMakeLists.txt):
# built in $(FUZZ_BUILD) with AddressSanitizer and UndefinedBehaviorSanitizer, each run for
# FUZZ_SECONDS on a working corpus there, seeded from its corpus folder in the repository
# (tests/*/fuzz/corpus-NAME, which the test suite replays). A crash leaves its input in
# $(FUZZ_BUILD) as crash-*; add it to the corpus folder with the mend. FUZZ_TARGETS="json settings"
# runs only those.
FUZZ_TARGETS ?= json config_file settings answer_heartbeat answer_claim answer_events answer_data answer_update \
	job_document line_protocol dataset_list scan_request service_unit image_size text_statistics

fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DTARNIX_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_all
	for t in $(FUZZ_TARGETS); do \
	  seeds=$$(ls -d $(CURDIR)/tests/*/fuzz/corpus-$$t) || exit 1; \
	  mkdir -p $(FUZZ_BUILD)/corpus-$$t; \
	  (cd $(FUZZ_BUILD) && ./tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=30 \
	    corpus-$$t $$seeds) || exit 1; \
	done

# The soak (tools/soak/soak.py): the worker through SOAK_TASKS tasks of mixed kinds from the
# development server, with faults injected on the schedule of SOAK_SEED; exits non-zero when a
# check fails. Its short form (60 tasks) is the test soak_short.
SOAK_TASKS ?= 1000
SOAK_SEED ?= 1
.PHONY: soak
soak: build
	python3 tools/soak/soak.py --worker $(BUILD)/tarnix-worker --devserver $(BUILD)/tarnix-devserver \
	  --tasks $(SOAK_TASKS) --seed $(SOAK_SEED)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(WIN_BUILD) $(FUZZ_BUILD) $(DIST_BUILD) $(DIST)

# Release archives. The Linux program of the release build links jsoncpp, libcurl (built once
# from Debian's sources, scripts/linux-deps.sh) and the C++ runtime statically; the Windows
# program is that of $(WIN_BUILD). scripts/dist.sh strips both, keeps their debug files beside
# the archives and checks the Linux program's libraries and C library symbols. The compiler cache
# shares its entries between checkouts (CCACHE_BASEDIR) as for the other builds: the release
# build maps both the absolute and the cache's relative paths away, so the program is the same
# with or without the cache, from any checkout path.
DIST ?= dist
DIST_BUILD ?= build-dist

.PHONY: build-dist build-dist-windows dist test-dist

build-dist: deps
	@deps=$$(JOBS=$(JOBS) scripts/linux-deps.sh) || exit 1; \
	cmake -S . -B $(DIST_BUILD) "-DTARNIX_LINUX_DEPS=$$(echo $$deps | tr ' ' ';')" -DTARNIX_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER)
	cmake --build $(DIST_BUILD) -j$(JOBS) --target tarnix-worker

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

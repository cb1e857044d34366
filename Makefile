# The two front doors: `make test` and `make demo`. Each does its own set-up
# on a fresh machine (Debian packages through scripts/ensure-deps.sh).
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: all deps deps-linux dist build build-linux build-win32 build-win64 build-asan test test-linux test-asan test-stress test-exit-stress demo docs bench fuzz soak clean

all: build

deps:
	@scripts/ensure-deps.sh

# The native build alone (the command, the simulator, the libraries): no
# MinGW, no Wine.
deps-linux:
	@scripts/ensure-deps.sh --linux-only

build: deps build-linux build-win32 build-win64

build-linux:
	cmake --preset linux >/dev/null
	cmake --build --preset linux -j $(JOBS)

build-win32:
	cmake --preset win32 >/dev/null
	cmake --build --preset win32 -j $(JOBS)

build-win64:
	cmake --preset win64 >/dev/null
	cmake --build --preset win64 -j $(JOBS)

build-asan:
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# The Windows packages in dist/: TarvikWS-<version>-x86.msi, -x64.msi and
# -windows.zip (Windows Installer packages built with msitools' wixl).
# Signed with SIGN_CERT=FILE SIGN_KEY=FILE, or SIGN_PKCS12=FILE, each with
# SIGN_PASS_FILE=FILE when the key has a password, and SIGN_TIMESTAMP=URL
# (docs/windows.md, Signatures); unsigned without them.
ifneq ($(SIGN_PASSWORD)$(SIGN_PASS),)
$(error a password is read from a file only: SIGN_PASS_FILE=FILE)
endif
dist: build
	TARVIK_SIGN_CERT='$(SIGN_CERT)' TARVIK_SIGN_KEY='$(SIGN_KEY)' TARVIK_SIGN_PKCS12='$(SIGN_PKCS12)' \
	TARVIK_SIGN_PASS_FILE='$(SIGN_PASS_FILE)' TARVIK_SIGN_TIMESTAMP='$(SIGN_TIMESTAMP)' \
	cmake --build --preset linux --target packages

# The whole suite: native, the Windows deliverables and packages under Wine,
# then the native suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: deps build dist test-linux build-asan test-asan

test-linux:
	ctest --preset linux

test-asan:
	ctest --preset asan

# The whole suite STRESS_ROUNDS (3) times in a row on STRESS_CPUS (2) CPUs
# while CPU hogs keep the other CPUs busy; stops at the first failing round
# (see scripts/test-stress.sh). Not part of make test.
test-stress: deps build dist build-asan
	@scripts/test-stress.sh

# The exit stress in full: 300 processes of each architecture that load
# TarvikWS.dll, make calls (answered, refused, timed out), let it unload in
# the middle of some and exit in several ways; none may crash. make test runs
# 40 of each.
test-exit-stress: deps build
	TARVIK_EXIT_STRESS_RUNS=$${TARVIK_EXIT_STRESS_RUNS:-300} ctest --test-dir build/linux -R '^com\.exitstress\.' --output-on-failure

demo: deps build
	@scripts/demo.sh

# The C++ API's reference pages, from its public headers (Doxygen; a warning
# fails it): build/linux/docs/api/html/index.html.
docs: deps-linux
	cmake --preset linux >/dev/null
	cmake --build --preset linux --target docs

# The performance table: every figure beside its floor, written to
# docs/performance.md with the machine and the date. Its Windows figures run
# both DLLs under Wine, so it builds them too.
bench: deps build
	build/linux/bench/tarvik_perf --write docs/performance.md

# The fuzz targets with clang and libFuzzer in build/fuzz, FUZZ_SECONDS (60)
# each; findings land in build/fuzz/crashes/ (see tests/fuzz/run.sh).
fuzz:
	@tests/fuzz/run.sh

# Long runs against the simulator, natively and through the 32-bit DLL under
# Wine; memory and open files must stay flat (see tests/soak/run.sh).
soak: deps build-linux build-win32
	@tests/soak/run.sh

# Everything built: the build trees, the unpacked sources, the shared Wine
# prefix, and dist/.
clean:
	rm -rf build dist

# Front door: make build | test | demo | bench | fuzz | install | package
PRESETS := native asan armhf

.PHONY: all build build-bench test demo bench bench-ab deps deps-native deps-programs build-programs clean
.PHONY: deps-fuzz build-fuzz test-fuzz fuzz format format-check
.PHONY: deps-package install package test-package

all: build

deps:
	@scripts/deps.sh all

deps-native:
	@scripts/deps.sh native

deps-programs:
	@scripts/deps.sh programs

deps-fuzz:
	@scripts/deps.sh fuzz

deps-package:
	@scripts/deps.sh package

# One configure, build and test rule per preset (build-native, test-asan, ...).
define preset_rules
.PHONY: build-$(1) test-$(1)
build-$(1): $(if $(filter armhf,$(1)),deps,deps-native)
	scripts/configure.sh $(1) >/dev/null
	cmake --build --preset $(1)
test-$(1): build-$(1)
	ctest --preset $(1) -j2
endef
$(foreach p,$(PRESETS),$(eval $(call preset_rules,$(p))))
# the board build's end-to-end tests run against the native server and boardsim
test-armhf: build-native

build: build-native

# The fuzz tree (clang, libFuzzer): only the fuzz targets and what they link.
build-fuzz: deps-fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
# every corpus file through its target once, no fuzzing, in the libFuzzer
# build (make test replays them in the sanitizer tree, as part of test-asan)
test-fuzz: build-fuzz
	ctest --preset fuzz -j2
# each target for FUZZ_SECONDS (default 60): FUZZ_SECONDS=600 make fuzz
fuzz: build-fuzz
	tests/fuzz/run.sh

# The C++ sources in the style of .clang-format: make format rewrites them,
# make format-check (part of make test) fails on any that is not.
format: deps-native
	scripts/format.sh
format-check: deps-native
	scripts/format.sh --check

# The format first; then every test, three times: native, native under
# ASan+UBSan with the fuzz corpora replayed through their targets, and the
# board build under qemu-arm (which uses the native tools, so native goes
# first); then the packages, make install, and the units.
# Each stage prints its time as it ends, and all of them at the end.
test:
	@scripts/stages.sh deps format-check test-native test-asan test-armhf test-package

# The demo and make live need only the programs: no test or benchmark library.
build-programs: deps-programs
	scripts/configure.sh programs >/dev/null
	cmake --build --preset programs

demo: build-programs
	WAVEPATH_BIN=$(CURDIR)/build-programs/bin scripts/demo.sh

# The simulated board streaming into server, with waveview open, until Ctrl-C.
.PHONY: live
live: build-programs
	WAVEPATH_BIN=$(CURDIR)/build-programs/bin scripts/live.sh

# The benchmarks' helpers are built into the native tree on demand only, so
# that make test does not build them.
build-bench: deps-native
	scripts/configure.sh native -DWITH_BENCH=ON >/dev/null
	cmake --build --preset native

bench: build-bench
	scripts/bench.sh

# Old against new in one run: make bench-ab REV=<commit> builds REV beside
# this tree and measures both: instruction counts, then timed runs interleaved
# (AB_ARGS=--counts-only for the counts alone).
bench-ab: build-bench
	scripts/bench_ab.sh $(REV) $(AB_ARGS)

# The programs, their pages, the units and the receiver's settings under
# PREFIX (default /usr/local; the units name the programs there), into
# DESTDIR when set. The tree is build-programs/, the demo's.
PREFIX ?= /usr/local
install: deps-programs
	scripts/configure.sh programs -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	cmake --build --preset programs
	DESTDIR="$(DESTDIR)" cmake --install build-programs

# The Debian packages wavepath (PC) and wavepath-board (armhf) in build-package/
package: deps-package
	scripts/package.sh

# Both packages through lintian, installed into scratch roots and checked;
# make install into a scratch folder; the units through systemd-analyze.
test-package: package
	python3 tests/package/test_package.py

clean:
	rm -rf build build-programs build-asan build-armhf build-fuzz build-package build-package-native build-package-armhf

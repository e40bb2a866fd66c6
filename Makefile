# Front door: make build | test | demo | bench
PRESETS := native asan armhf

.PHONY: all build test demo bench deps deps-native clean

all: build

deps:
	@scripts/deps.sh all

deps-native:
	@scripts/deps.sh native

# One configure, build and test rule per preset (build-native, test-asan, ...).
define preset_rules
.PHONY: build-$(1) test-$(1)
build-$(1): $(if $(filter armhf,$(1)),deps,deps-native)
	cmake --preset $(1) >/dev/null
	cmake --build --preset $(1)
test-$(1): build-$(1)
	ctest --preset $(1) -j2
endef
$(foreach p,$(PRESETS),$(eval $(call preset_rules,$(p))))
# the board build's end-to-end tests run against the native server and boardsim
test-armhf: build-native

build: build-native

# Every test, three times: native, native under ASan+UBSan, and the board
# build under qemu-arm (which uses the native tools, so native goes first).
test: deps
	$(MAKE) --no-print-directory test-native
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-armhf

demo: build
	scripts/demo.sh

bench: build
	scripts/bench.sh

clean:
	rm -rf build build-asan build-armhf

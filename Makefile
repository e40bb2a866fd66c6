# Front door: make build | test | demo | bench
PRESETS := native asan armhf

.PHONY: all build test demo bench deps clean $(addprefix build-,$(PRESETS)) $(addprefix test-,$(PRESETS))

all: build

deps:
	@scripts/deps.sh

build: deps build-native

build-%:
	cmake --preset $* >/dev/null
	cmake --build --preset $*

test-%: build-%
	ctest --preset $* -j2

# Every test, three times: native, native under ASan+UBSan, armhf under qemu-arm.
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

# Top-level driver for the two CMake builds.
#   make run    build the host side and run the default machine in bootsim
#   make test   install what is missing, build both targets, run every test that can run here
#   make efi    build only the five .efi drivers (build/efi/*.efi)
#   make fuzz   build the libFuzzer targets (build/fuzz) and run each for FUZZ_SECONDS (default 60)
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps efi host test unit-test vm-test run clean fuzz

all: efi host

deps:
	@bash tools/install-deps.sh

efi:
	cmake -S . -B $(BUILD)/efi-obj -G Ninja -DZQ_TARGET=firmware \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/firmware-toolchain.cmake >/dev/null
	cmake --build $(BUILD)/efi-obj -j $(JOBS)

host:
	CXX=clang++ cmake -S . -B $(BUILD)/host -G Ninja -DZQ_TARGET=host >/dev/null
	cmake --build $(BUILD)/host -j $(JOBS)

unit-test: host efi
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)

fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_RUNS=$(FUZZ_RUNS) JOBS=$(JOBS) bash fuzz/run.sh $(BUILD)/fuzz

vm-test: efi
	@bash vm/run-scenarios.sh

test: deps
	$(MAKE) efi host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz FUZZ_RUNS=50000
	@bash vm/run-scenarios.sh

run: deps
	@$(MAKE) --no-print-directory host >/dev/null
	$(BUILD)/host/bootsim run machines/default.json

clean:
	rm -rf $(BUILD)

# Top-level driver for the two CMake builds.
#   make run    build the host side and run the default machine in bootsim
#   make test   install what is missing, build both targets, run every test that can run here
#   make efi    build only the five .efi drivers (build/efi/*.efi)
#   make bench  Sequencer's pass on generated machines of 25, 100 and 400 options: reads and writes per
#               option, LocateProtocol/ConnectController calls, callgrind instruction counts; then the
#               firmware's own boot manager (OVMF in QEMU, counted) beside Sequencer on 1-16 disks
#   make fuzz   build the libFuzzer targets (build/fuzz) and run each for FUZZ_SECONDS (default 60)
#   make reliability  fault sweeps over the machines (tools/reliability.py), RELIABILITY_JOBS at a time;
#               RELIABILITY_MACHINES (machine files, default all) and RELIABILITY_KINDS narrow it
#   make run-vm  boot OVMF in QEMU with the five drivers loaded by the firmware from Driver####, the
#               VM stand-ins, a GPT disk with the test OS loader, a USB stick and a network card
#               (a window when a display is there, else the serial console on this terminal)
#   make vm-pictures  run the VM scenarios, write build/vm/index.html (each scenario's PNGs and the
#               end of its serial log) and check in headless Chromium that every picture loads
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
RELIABILITY_JOBS ?= 3
RELIABILITY_MAX_POINTS ?= 0

.PHONY: all deps efi host test unit-test vm-test run clean fuzz bench reliability run-vm vm-pictures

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

# A host build without sanitizers, with DWARF 4 debug information so that valgrind reads it.
bench:
	CXX=clang++ cmake -S . -B $(BUILD)/bench -G Ninja -DZQ_TARGET=host -DZQ_SANITIZE=OFF \
	  -DCMAKE_CXX_FLAGS=-gdwarf-4 >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS) --target bootsim
	python3 tools/bench.py $(BUILD)/bench $(if $(BENCH_SIZES),--sizes $(BENCH_SIZES))
	@# The peer: OVMF's own boot manager counted in the VM beside Sequencer in bootsim (skipped
	@# with a message without QEMU or OVMF; the VM images are built first when the toolchain is there).
	-$(MAKE) efi JOBS=$(JOBS) >/dev/null
	python3 tools/bench_peer.py $(BUILD)/bench --efi $(BUILD)/efi $(if $(PEER_SIZES),--sizes $(PEER_SIZES))

reliability: host
	python3 tools/reliability.py --bootsim $(BUILD)/host/bootsim --jobs $(RELIABILITY_JOBS) \
	  --max-points $(RELIABILITY_MAX_POINTS) --details $(BUILD)/reliability/failures.txt \
	  $(if $(RELIABILITY_KINDS),--kinds $(RELIABILITY_KINDS)) $(RELIABILITY_MACHINES)

vm-test: efi
	@bash vm/run-scenarios.sh

run-vm: deps
	@$(MAKE) --no-print-directory efi host >/dev/null
	@bash vm/run-vm.sh

# The page is written and checked also when a scenario failed (its pictures help); the target then
# fails with the suite. A missing Chromium (exit 77) skips the check.
vm-pictures: efi host
	@status=0; bash vm/run-scenarios.sh || status=$$?; \
	python3 vm/pictures.py $(BUILD)/vm || exit 1; \
	bash vm/check-pictures.sh $(BUILD)/vm/index.html; check=$$?; \
	[ $$check -eq 0 ] || [ $$check -eq 77 ] || exit $$check; exit $$status

test: deps
	$(MAKE) efi host
	cd $(BUILD)/host && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz FUZZ_RUNS=50000
	@bash vm/run-scenarios.sh
	@if [ -d $(BUILD)/vm ]; then python3 vm/pictures.py $(BUILD)/vm && \
	  { bash vm/check-pictures.sh $(BUILD)/vm/index.html; c=$$?; [ $$c -eq 0 ] || [ $$c -eq 77 ]; }; fi

run: deps
	@$(MAKE) --no-print-directory host >/dev/null
	$(BUILD)/host/bootsim run machines/default.json

clean:
	rm -rf $(BUILD)

# Quillbase: `make` builds build/quillbase.elf, build/quillbase.iso and
# build/quillbase-disk,
# `make run` boots it in QEMU (UEFI=1: under OVMF; KVM=1: with KVM) with
# build/disk.img as its disk, created empty on first use (DISK=PATH: another
# image; DISK=none: no disk),
# `make test` runs every test, `make soak` the soak and fault tests at
# length.

BUILD ?= build
KVM ?=
UEFI ?=
DISK ?= $(BUILD)/disk.img
JOBS ?= $(shell nproc)

.PHONY: all image disk-tool run test soak bench debug bochs setup deps configure clean

all: image disk-tool

setup:
	@tools/setup.sh

deps: setup
	@tools/fetch-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

image: configure
	cmake --build $(BUILD) --target image -j $(JOBS)

# tools/quillbase-disk runs it.
disk-tool: configure
	cmake --build $(BUILD) --target quillbase_disk -j $(JOBS)

run: image
	tools/run.sh $(BUILD)/quillbase.iso $(if $(KVM),--kvm) $(if $(UEFI),--uefi) \
		$(if $(filter none,$(DISK)),,--disk $(DISK))

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The crash soak's kills; QB_CRASH_SEED, passed on, replays a run.
CRASH_KILLS ?= 24

soak: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && QB_CRASH_KILLS=$(CRASH_KILLS) ctest --output-on-failure -R '^soak_' --timeout 3600

bench: configure
	cmake --build $(BUILD) --target image bench_programs -j $(JOBS)
	python3 tools/bench/bench.py $(BUILD)

debug: image
	tools/debug.sh $(BUILD)/quillbase.elf $(BUILD)/quillbase.iso

bochs: image
	tools/bochs.sh $(BUILD)/quillbase.iso

clean:
	rm -rf $(BUILD)

# Quillbase: `make` builds build/quillbase.elf, build/quillbase.iso and
# build/quillbase-disk,
# `make run` boots it in QEMU (UEFI=1: under OVMF; KVM=1: with KVM),
# `make test` runs every test.

BUILD ?= build
KVM ?=
UEFI ?=
JOBS ?= $(shell nproc)

.PHONY: all image disk-tool run test bench debug bochs setup deps configure clean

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
	tools/run.sh $(BUILD)/quillbase.iso $(if $(KVM),--kvm) $(if $(UEFI),--uefi)

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: configure
	cmake --build $(BUILD) --target image bench_programs -j $(JOBS)
	python3 tools/bench/bench.py $(BUILD)

debug: image
	tools/debug.sh $(BUILD)/quillbase.elf $(BUILD)/quillbase.iso

bochs: image
	tools/bochs.sh $(BUILD)/quillbase.iso

clean:
	rm -rf $(BUILD)

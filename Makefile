# Wraps the README's commands. `make run` installs, builds and runs the demo; `make test` runs every test;
# `make demo-bus` keeps a demo bus up for the README's examples; `make install PREFIX=DIR` installs krcan
# and `make uninstall` removes what every install from this tree put in place (installed.txt records it).
# The Debian packages come from three lists (tools/deps.sh): .ci/packages to build and run krcan,
# .ci/packages-test what the tests add, .ci/packages-kernel what the real-kernel stage adds.
# `make test-kernel` runs the SocketCAN and uinput tests on a real kernel in a virtual machine; `make test`
# runs that stage too where QEMU is there (KERNEL_STAGE=later leaves it for a later `make test-kernel`).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# What tools/demo.sh runs: the tool, the virtual bus and the simulated device.
DEMO_TARGETS := krcan kr_hub kr_simdev
KERNEL_STAGE ?= now

# Root in a clone another user owns (`sudo make ...`): every recipe runs as that user, so what it builds
# or writes there stays theirs and their own make works after; git, which refuses root another user's
# repository, gives the version. Only the package installs and what install and uninstall do in PREFIX
# run as root. Root's files left in the clone go back to the user first; where that user may not write
# to the clone, make stops before building and says what to do. Root's own clone builds as root.
AS_OWNER := $(shell bash tools/make_install.sh as-owner .)
ifneq ($(.SHELLSTATUS),0)
$(error Stopped before building)
endif
ifneq ($(AS_OWNER),)
SHELL := $(firstword $(AS_OWNER))
.SHELLFLAGS := $(wordlist 2,$(words $(AS_OWNER)),$(AS_OWNER)) /bin/bash -c
deps deps-test deps-kernel install uninstall: SHELL := /bin/bash
deps deps-test deps-kernel install uninstall: .SHELLFLAGS := -c
endif

.PHONY: all deps deps-test deps-kernel deps-check build release release-tree test test-kernel run demo-bus examples install \
  uninstall clean

all: build

# Each installs what its lists name and the machine lacks (sudo unless root); nothing when all is there.
deps:
	@bash tools/deps.sh install .ci/packages
deps-test:
	@bash tools/deps.sh install .ci/packages .ci/packages-test
deps-kernel:
	@bash tools/deps.sh install .ci/packages .ci/packages-test .ci/packages-kernel
# Installs nothing: names what is missing and the command that installs it.
deps-check:
	@bash tools/deps.sh check .ci/packages

# The test tree: AddressSanitizer and UndefinedBehaviorSanitizer.
build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON $(CMAKE_EXTRA)
	cmake --build build -j $(JOBS)

# The release tree (-O2), for running, installing and benchmarks: no tests, so it needs no GoogleTest
# (the virtual bus and the simulated devices are built without them).
RELEASE_TREE = cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DKR_TESTS=OFF $(CMAKE_EXTRA)
release-tree:
	$(RELEASE_TREE)

release: release-tree
	cmake --build build-release -j $(JOBS)

test: deps-test build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_EXTRA)
ifeq ($(KERNEL_STAGE),later)
	@echo "kernel stage: left for make test-kernel"
else
	bash tests/kernel/stage.sh build --if-possible
endif

# QEMU runs the machine as the user: only the package install may need root.
test-kernel: deps-kernel build
	bash tests/kernel/stage.sh build

run: deps release-tree
	cmake --build build-release -j $(JOBS) --target $(DEMO_TARGETS)
	bash tools/demo.sh build-release

# The example packages, built from the files in examples/ (krcan reads packages but does not write them).
examples:
	python3 examples/make_packages.py

# The demo's bus and devices for the README's examples, until Ctrl-C.
demo-bus: deps release-tree examples
	cmake --build build-release -j $(JOBS) --target $(DEMO_TARGETS)
	bash tools/demo.sh build-release --keep

# Asks for no root: the packages are checked, not installed, and the prefix is checked before the
# build. `sudo make install` in a user's clone builds as that user (AS_OWNER) and installs as root.
install: deps-check
	@bash tools/make_install.sh check "$(PREFIX)"
	$(AS_OWNER) $(RELEASE_TREE)
	$(AS_OWNER) cmake --build build-release -j $(JOBS) --target krcan
	bash tools/make_install.sh install build-release "$(PREFIX)"

uninstall:
	bash tools/make_install.sh uninstall build-release

clean:
	rm -rf build build-release

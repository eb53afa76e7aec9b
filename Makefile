# The two everyday commands: `make sim` and `make test`. Both install what is
# missing first (scripts/install-deps), then build with CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-ci build bench sim test clean format format-check deps-target target test-target package package-test

# The unit's build: 32-bit ARM (Debian armhf) with the cross compiler, warnings
# as errors, tests run under qemu-user, and the unit's Debian package. -O2 as
# Debian builds, without debugging information: the package strips it anyway
# and it costs a quarter of the build time.
TARGET_BUILD ?= build-armhf
TARGET_CMAKE_FLAGS ?=
TARGET_CTEST_ARGS ?= -LE 'integration|package'

all: build

deps:
	@scripts/install-deps

deps-ci:
	@scripts/install-deps --ci

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only what the simulated unit needs: the simulator, the controller, zemshot
# and zemremote.
sim: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zemsim zemshot zemremote
	$(BUILD)/sim/zemsim $(SIM_ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The benchmarks (Google Benchmark, installed here; a configured tree picks it up).
bench: deps-ci $(BUILD)/build.ninja
	cmake $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

deps-target:
	@scripts/install-deps --target

$(TARGET_BUILD)/build.ninja:
	cmake -S . -B $(TARGET_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG -D_FORTIFY_SOURCE=2" \
	  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG -D_FORTIFY_SOURCE=2" \
	  -DZEM_WERROR=ON -DZEM_BENCH=OFF $(TARGET_CMAKE_FLAGS)

target: deps-target $(TARGET_BUILD)/build.ninja
	cmake --build $(TARGET_BUILD) -j $(JOBS)

# Unit tests of the armhf build under qemu-user; the pseudo-terminal
# integration tests and the package check are left out (all but the package:
# make test-target TARGET_CTEST_ARGS="-LE package").
test-target: target
	cd $(TARGET_BUILD) && ctest --output-on-failure -j $(JOBS) $(TARGET_CTEST_ARGS) $(CTEST_ARGS)

# The unit's Debian package from the armhf build, then its check.
package: target
	scripts/make-package $(TARGET_BUILD) $(BUILD)
	cd $(TARGET_BUILD) && ctest --output-on-failure -L package

# lintian, a reproducibility check (a second build in another directory) and
# the install test in an armhf Debian root (debootstrap; needs root).
package-test: package
	@scripts/install-deps --package
	JOBS=$(JOBS) tests/package/package-test.sh $(TARGET_BUILD) $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD)

# The screen gallery: every page and overlay as build/screens/*.png, with an
# index.html that shows them side by side.
.PHONY: screens
screens: build
	$(BUILD)/tools/zemscreens $(BUILD)/assets $(BUILD)/screens

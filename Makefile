# The commands of the README, and the sanitizer run that CI adds.
#   make run       install what is missing, build, run the program
#   make test      install what is missing, build, run every test
#   make package   install what is missing, build, make build/glimmerbox_<version>_<arch>.deb
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
CMAKE_FLAGS ?=

.PHONY: deps build run test test-e2e package test-sanitize bench clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run $(BUILD)

# Every test, the end-to-end journeys (label e2e) among them; `make test-e2e` runs those alone.
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-e2e: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L e2e

# The Debian package of this build (CPack's DEB generator, cmake/package.cmake).
package: build
	@cmake --build $(BUILD) --target package >/dev/null
	@ls $(BUILD)/glimmerbox_*.deb

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGLIMMERBOX_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan-suppressions.txt \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) --timeout 900

bench: build
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)

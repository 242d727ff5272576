# The README's two set-up commands: `make run` and `make test`.
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
FUZZ_DIR := build/fuzz
RELEASE_DIR := build/release
RUN_DIR ?= build/run-state

.PHONY: test run deps build-asan build-fuzz build-release bench clean

deps:
	bash scripts/install-deps

build-fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DRELAY_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) -j $(JOBS)

build-asan: deps build-fuzz
	cmake -S . -B $(ASAN_DIR) -G Ninja -DRELAY_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DRELAY_FUZZ_BIN_DIR=$(CURDIR)/$(FUZZ_DIR)/fuzz
	cmake --build $(ASAN_DIR) -j $(JOBS)

# A test skips when a peer it needs (coturn's tools, python3-cryptography) is
# missing. scripts/install-deps installs every peer, so here a skip fails the run.
# TEST_ARGS passes more arguments to ctest (e.g. TEST_ARGS="-R e2e").
test: build-asan
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 --output-log ctest.log $(TEST_ARGS)
	@if grep -q '(Skipped)$$' $(ASAN_DIR)/ctest.log; then \
	  echo "make test: skipped tests (a required peer is missing; see scripts/install-deps):"; \
	  grep '(Skipped)$$' $(ASAN_DIR)/ctest.log; \
	  exit 1; \
	fi

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build-release
	bash scripts/run-dev $(RELEASE_DIR) $(RUN_DIR)

bench: build-release
	@for b in $(RELEASE_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build

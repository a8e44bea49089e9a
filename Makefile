# `make demo` and `make test` do the whole set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test demo install bench fuzz asan clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE="$$(scripts/find-python.sh)"

configure: $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The demo needs only the module (and what it links), not the test programs.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target _tamzel
	PYTHONPATH=$(BUILD_DIR)/python "$$(scripts/find-python.sh)" examples/quickstart.py
	PYTHONPATH=$(BUILD_DIR)/python "$$(scripts/find-python.sh)" examples/durable.py

install: build
	cmake --install $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) --target benchmarks

# The libFuzzer harnesses (fuzz/), in a clang build of their own. Clang 16:
# older releases lack C++20 parenthesised aggregate initialisation, which
# the code base uses throughout.
fuzz:
	@scripts/install-deps.sh clang-16 libclang-rt-16-dev
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DTAMZEL_FUZZ=ON -DBUILD_TESTING=OFF -DPython_EXECUTABLE="$$(scripts/find-python.sh)"
	cmake --build build-fuzz --target fuzz -j $(JOBS)

# The in-memory store's concurrency tests under ThreadSanitizer, in a build
# folder of their own (only what those tests need is built there).
TSAN_DIR ?= build-tsan
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
	  -DPython_EXECUTABLE="$$(scripts/find-python.sh)"
	cmake --build $(TSAN_DIR) -j $(JOBS) --target persistence_test
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_DIR)/tests/persistence/persistence_test --gtest_filter='InMemoryConcurrency.*'

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build folder of its own: a finding stops its program and fails its test.
# The Python suites run through an instrumented interpreter launcher and
# without the leak check at exit (see tests/CMakeLists.txt).
ASAN_DIR ?= build-asan
asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMZEL_ASAN=ON \
	  -DPython_EXECUTABLE="$$(scripts/find-python.sh)"
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR) $(ASAN_DIR) build-fuzz

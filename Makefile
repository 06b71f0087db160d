# make demo: install what is missing, build, run the end-to-end example.
# make test: check the include layers, install what is missing, build, run every test.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 60
GENERATOR := -G Ninja

.PHONY: all deps build module demo test check-includes check-stub stub test-cpp test-py test-asan test-tsan fuzz bench install-check clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPYMAVLOR_TESTS=ON \
	  -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)')

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs the module only; `make test` builds the rest (C++ tests, benches, probe).
module: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target _pymavlor

demo: module
	PYTHONPATH=$(BUILD)/pkg $(PYTHON) examples/demo.py

test: check-includes build check-stub test-cpp test-py

# Layers include downward only (the order is in the script and in ARCHITECTURE.md).
check-includes:
	$(PYTHON) scripts/check_includes.py

# python/pymavlor/_pymavlor.pyi and the subject namespaces python/pymavlor/<subject>.py are generated
# from the built module (`make stub`) and must be current.
check-stub: build
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/probe $(PYTHON) scripts/make_stub.py --check

stub: build
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/probe $(PYTHON) scripts/make_stub.py

test-cpp:
	@t=$$(date +%s); $(BUILD)/pymavlor_cpp_tests --gtest_brief=1 || exit $$?; \
	  echo "C++ tests: $$(( $$(date +%s) - t )) s"

# The examples run first; then the tests marked serial, alone (they need the whole machine, a fixed
# thread count, or time themselves); then the rest on every core (pytest-xdist), so that pytest's
# summary closes the output. Either pass failing fails the target.
PYTEST_WORKERS ?= auto
test-py:
	@t=$$(date +%s); \
	  PYTHONPATH=$(BUILD)/pkg $(PYTHON) examples/newton_plate.py $(BUILD)/examples/newton_plate || exit $$?; \
	  PYTHONPATH=$(BUILD)/pkg $(PYTHON) examples/radiating_fin.py || exit $$?; \
	  echo "examples: $$(( $$(date +%s) - t )) s"; t=$$(date +%s); \
	  PYTHONPATH=$(BUILD)/pkg:$(BUILD)/probe $(PYTHON) -m pytest -q -p no:xdist -m serial tests; alone=$$?; \
	  [ $$alone -eq 5 ] && alone=0; \
	  echo "tests run alone: $$(( $$(date +%s) - t )) s"; \
	  PYTHONPATH=$(BUILD)/pkg:$(BUILD)/probe $(PYTHON) -m pytest -q -n $(PYTEST_WORKERS) --dist worksteal -m "not serial" tests; \
	  rest=$$?; [ $$alone -eq 0 ] && [ $$rest -eq 0 ]

# Python runs with PYTHONMALLOC=malloc: its own allocator would hide a use after free of a Python object;
# the tests give their subprocesses PYMAVLOR_TIME_FACTOR times their release-build time limits (this
# Debug build runs the meshers some 60 times slower, twice that again on a loaded machine). The
# Python suite runs as in test-py (the tests marked serial alone, then the rest on PYTEST_WORKERS
# workers), every test whatever fails before it; then the fuzz targets. gmsh's own library does not
# run under a preloaded ASan.
ASAN_TIME_FACTOR ?= 30
ASAN_PYTEST = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc \
  PYMAVLOR_TIME_FACTOR=$(ASAN_TIME_FACTOR) PYMAVLOR_BUILD=$(ASAN_BUILD) PYTHONPATH=$(ASAN_BUILD)/pkg:$(ASAN_BUILD)/probe \
  $(PYTHON) -m pytest -q --ignore=tests/test_element_kinds_gmsh.py
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DPYMAVLOR_TESTS=ON -DPYMAVLOR_SANITIZE=ON \
	  -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)')
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	@t=$$(date +%s); LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_BUILD)/pymavlor_cpp_tests --gtest_brief=1 || exit $$?; \
	  echo "C++ tests: $$(( $$(date +%s) - t )) s"
	@t=$$(date +%s); \
	  $(ASAN_PYTEST) -p no:xdist -m serial tests; alone=$$?; \
	  [ $$alone -eq 5 ] && alone=0; \
	  echo "tests run alone: $$(( $$(date +%s) - t )) s"; t=$$(date +%s); \
	  $(ASAN_PYTEST) -n $(PYTEST_WORKERS) --dist worksteal -m "not serial" tests; rest=$$?; \
	  echo "tests on $(PYTEST_WORKERS) workers: $$(( $$(date +%s) - t )) s"; \
	  [ $$alone -eq 0 ] && [ $$rest -eq 0 ]
	@t=$$(date +%s); $(MAKE) fuzz || exit $$?; echo "fuzz: $$(( $$(date +%s) - t )) s"

# The libFuzzer targets of tests/fuzz, built with clang, each run for a bounded time from a scratch
# corpus and its seeds (name:seed folder).
FUZZ_TARGETS := gmsh:tests/data/gmsh load:tests/fuzz/corpus_load
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DPYMAVLOR_FUZZ=ON \
	  -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)')
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(foreach t,$(FUZZ_TARGETS),fuzz_$(firstword $(subst :, ,$(t))))
	@set -e; for t in $(FUZZ_TARGETS); do n=$${t%%:*}; seeds=$${t#*:}; mkdir -p $(FUZZ_BUILD)/corpus/$$n; \
	  echo "fuzz_$$n: $(FUZZ_SECONDS) s"; \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(FUZZ_BUILD)/fuzz/fuzz_$$n -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 -artifact_prefix=$(FUZZ_BUILD)/ \
	    $(FUZZ_BUILD)/corpus/$$n $$seeds; done

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DPYMAVLOR_TESTS=ON -DPYMAVLOR_TSAN=ON \
	  -DPython_EXECUTABLE=$$($(PYTHON) -c 'import sys; print(sys.executable)')
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target pymavlor_cpp_tests
	$(TSAN_BUILD)/pymavlor_cpp_tests --gtest_brief=1

bench: build
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b"; done; true
	@for s in bench/*.py; do [ -f "$$s" ] && PYTHONPATH=$(BUILD)/pkg $(PYTHON) "$$s"; done; true

# pip install . into a fresh virtual environment, then import the package.
install-check: deps
	rm -rf build/venv && $(PYTHON) -m venv build/venv
	build/venv/bin/pip install -q .
	cd /tmp && $(CURDIR)/build/venv/bin/python -c 'import pymavlor, pymavlor._pymavlor as m; print(m.__version__, m.__features__)'

clean:
	rm -rf build

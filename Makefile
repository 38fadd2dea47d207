# Build entry points. `make test` is what CI runs on a fresh clone.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
TEST_BUILD ?= build
OPT_BUILD ?= build-release

.PHONY: all setup build test release install demo bench format lint clean

all: build

setup:
	@bash scripts/setup.sh

$(TEST_BUILD)/build.ninja:
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_SANITIZE=ON -DVTL_TESTS=ON

build: setup $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

$(OPT_BUILD)/build.ninja:
	cmake -S . -B $(OPT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF -DVTL_BENCH=ON

release: setup $(OPT_BUILD)/build.ninja
	cmake --build $(OPT_BUILD) -j $(JOBS) --target vantorel

# The binary to PREFIX/bin and the standard parser packages to
# PREFIX/lib/vantorel/plugins, where the default configuration looks for them.
PREFIX ?= /usr/local
install: release
	cmake --build $(OPT_BUILD) -j $(JOBS) --target plugin_packages
	cmake --install $(OPT_BUILD) --prefix $(PREFIX)

demo: release
	cmake --build $(OPT_BUILD) -j $(JOBS) --target plugin_packages
	@bash examples/demo.sh $(OPT_BUILD)/vantorel $(OPT_BUILD)/plugins

bench: setup $(OPT_BUILD)/build.ninja
	cmake --build $(OPT_BUILD) -j $(JOBS)
	@for b in $(OPT_BUILD)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

# Host sources only: testdata/ holds guest code built for wasm32, and the
# interpreter's threaded dispatch (computed goto past initialised locals) is
# GNU C++ that clang's front end refuses.
LINT_SOURCES = $(filter-out src/%/testdata/% src/wasm/interpreter.cc,$(shell git ls-files 'src/*.cc'))
lint: $(TEST_BUILD)/build.ninja
	@bash scripts/setup.sh lint
	run-clang-tidy-19 -quiet -p $(TEST_BUILD) -j $(JOBS) -extra-arg=-Wno-deprecated-declarations \
	  $(LINT_SOURCES)

clean:
	rm -rf $(TEST_BUILD) $(OPT_BUILD)

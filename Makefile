# Thin wrapper over CMake: the real build lives in CMakeLists.txt.
BUILD   ?= build
TYPE    ?= RelWithDebInfo
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX  ?= /usr/local

.PHONY: all configure build test test-sanitize test-tsan test-valgrind fuzz fuzz-smoke bench bench-tool run install clean
# The build's own make runs below this one: no "Entering directory" lines from it.
MAKEFLAGS += --no-print-directory

all: build

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(TYPE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	@cmake -S . -B $(BUILD)-sanitize -DCMAKE_BUILD_TYPE=Debug -DKELPA_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-sanitize -j $(JOBS)
	@cd $(BUILD)-sanitize && ASAN_OPTIONS=allocator_may_return_null=1 ctest --output-on-failure -j $(JOBS)

# The threads test (four threads reading through the C API and through interpreters of their
# own) under ThreadSanitizer.
test-tsan:
	@cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPA_TSAN=ON -DKELPA_INTEROP=OFF >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target kelpa_threads
	@TSAN_OPTIONS="halt_on_error=1 suppressions=$(abspath tests/threads/tsan.supp)" $(BUILD)-tsan/kelpa_threads 50

# libFuzzer targets, built with clang; fuzz-smoke runs each from its seed corpus for FUZZTIME s
# (new inputs go to a scratch directory, the committed corpus is only read).
FUZZTIME ?= 30
fuzz:
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELPA_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target kelpa_fuzz

fuzz-smoke: fuzz
	@set -e; for t in $(BUILD)-fuzz/fuzz/fuzz_*; do \
	  name=$${t##*/fuzz_}; scratch=$$(mktemp -d); log=$$scratch.log; \
	  echo "== fuzz_$$name: $(FUZZTIME) s from fuzz/corpus/$$name"; \
	  if $$t -max_total_time=$(FUZZTIME) -print_final_stats=1 $$scratch fuzz/corpus/$$name >$$log 2>&1; \
	  then grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|peak_rss_mb)' $$log; \
	  else tail -n 40 $$log; echo "fuzz_$$name FAILED (crashing input saved as crash-* here)"; exit 1; fi; \
	  rm -rf $$scratch $$log; \
	done

# valgrind's memcheck over the Tcl suites, the unit suite and the Tcl driver (plain build, fewer
# calls: each runs some forty times slower): fails on any memory error or any block definitely
# lost. Tcl's own allocator keeps blocks to the end, which valgrind counts as possibly lost.
VALGRIND_CALLS ?= 10000
VALGRIND := valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 \
            --suppressions=$(abspath tests/valgrind.supp)
test-valgrind: build
	@set -e; export TCLLIBPATH="$(abspath $(BUILD))"; \
	for run in "tclsh tests/tcl/all.tcl" "$(BUILD)/kelpa_unit --gtest_filter=-BigFiles.Copy*" \
	    "tclsh fuzz/tcl_driver.tcl -calls $(VALGRIND_CALLS)"; do \
	  log=$$(mktemp); echo "== valgrind $$run"; \
	  if $(VALGRIND) --log-file=$$log $$run >$$log.out 2>&1; then rc=0; else rc=$$?; fi; \
	  tail -n 3 $$log.out; \
	  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' $$log | sed 's/^==[0-9]*== */  /'; \
	  if [ $$rc -ne 0 ]; then cat $$log; echo "valgrind: $$run FAILED"; exit 1; fi; \
	  rm -f $$log $$log.out; \
	done

# The command-line tool (build/kelpa) on the example file (made first when it is missing), or on FILE=path:
# the list of its HDUs, then the header of HDU EXT (default 0).
SAMPLE := examples/sample.fits
FILE   ?= $(SAMPLE)
EXT    ?= 0
KELPA  := $(BUILD)/kelpa

run: build $(if $(filter $(SAMPLE),$(FILE)),$(SAMPLE))
	@echo '$$ kelpa info $(FILE)'
	@$(KELPA) info "$(FILE)"
	@echo
	@echo '$$ kelpa header $(FILE) -e $(EXT)'
	@$(KELPA) header "$(FILE)" -e "$(EXT)"

$(SAMPLE): | build
	@TCLLIBPATH="$(abspath $(BUILD))" tclsh examples/make-sample.tcl $@

# Every benchmark beside its peer (the library's in one program, then the tool's as processes),
# then one table of all the ratios (bench/README.md). Steadier numbers on a busy machine:
# BENCH_ARGS="--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true"; one group:
# BENCH_ARGS=--benchmark_filter=Table; more runs of the tool: BENCH_TOOL_ARGS="--repeat 51".
bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target kelpa_bench kelpa_tool_peers
	@$(BUILD)/bench/kelpa_bench --kelpa_ratios=$(BUILD)/bench/ratios-lib.tsv $(BENCH_ARGS)
	@echo
	@/usr/bin/python3 bench/tool/bench.py $(BUILD)/kelpa $(BUILD)/bench/peer_info \
	  $(BUILD)/bench/peer_survey --ratios $(BUILD)/bench/ratios-tool.tsv $(BENCH_TOOL_ARGS)
	@echo; echo "All ratios: time of the peer over time of Kelpa (above 1 Kelpa is faster)"
	@/usr/bin/python3 bench/compare.py \
	  ratio=$(BUILD)/bench/ratios-lib.tsv,$(BUILD)/bench/ratios-tool.tsv

# The command-line tool alone against CFITSIO programs and astropy's scripts, timed as processes
# (bench/tool/bench.py; BENCH_TOOL_ARGS="--repeat 30" for more runs).
bench-tool: build
	@cmake --build $(BUILD) -j $(JOBS) --target kelpa_tool_peers
	@/usr/bin/python3 bench/tool/bench.py $(BUILD)/kelpa $(BUILD)/bench/peer_info \
	  $(BUILD)/bench/peer_survey $(BENCH_TOOL_ARGS)

# Installs under PREFIX (default /usr/local), below DESTDIR when that is given.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

clean:
	@rm -rf $(BUILD)

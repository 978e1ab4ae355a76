# The two commands of the README, plus the benchmarks. Each installs what is missing first.
.PHONY: run test bench build fuzz package

run:
	scripts/run.sh

test:
	scripts/test.sh

bench:
	scripts/bench.sh

# Each fuzz target for MIREO_FUZZ_SECONDS (default 60) seconds; a crash fails it.
fuzz:
	scripts/fuzz.sh

build:
	cmake -S . -B build && cmake --build build -j$$(nproc)

package:
	scripts/package.sh

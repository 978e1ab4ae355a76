# The two commands of the README, plus the benchmarks. Each installs what is missing first.
.PHONY: run test bench build package

run:
	scripts/run.sh

test:
	scripts/test.sh

bench:
	scripts/bench.sh

build:
	cmake -S . -B build && cmake --build build -j$$(nproc)

package:
	scripts/package.sh

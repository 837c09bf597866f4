# The two commands of the README: `make run` and `make test`. `make bench` builds the benchmarks.
.PHONY: run test bench deps

deps:
	@tools/install-deps

run: deps
	cmake --preset release
	cmake --build --preset release
	cmake --install build/release --prefix build/bundle >/dev/null
	tools/run-app build/bundle

test: deps
	cmake --preset test
	cmake --build --preset test
	ctest --preset test

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	@echo "Benchmarks built in build/bench/bench/ (run one with --benchmark_format=json)."

# The two commands of the README. Both install missing Debian packages first (as root), or print
# the apt-get line to run.
.PHONY: run test build setup

setup:
	scripts/setup.sh

build: setup
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/release -j$$(nproc)

run: build
	scripts/run-corvane.sh build/release

test:
	scripts/test.sh

# SPDX-License-Identifier: MIT
# The two commands of the README. Both install missing Debian packages first (as root), or print
# the apt-get line to run.
.PHONY: run test build setup

setup:
	scripts/setup.sh

build: setup
	cmake --preset release
	cmake --build --preset release -j$$(nproc)

run: build
	scripts/run-corvane.sh build/release

test:
	scripts/test.sh

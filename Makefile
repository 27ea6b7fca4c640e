# The two commands of the README: `make run` and `make test`. Each sets the machine up first with
# what it needs (scripts/install-deps.sh and its lists in scripts/packages/); `make bench` likewise.
BUILD ?= build
JOBS ?= $(shell nproc)
# When the system's Node.js is too old for the front end's tools, the set-up brings its own
# (scripts/setup-node.sh); every node, npm and npx run from here is then that one.
export PATH := $(CURDIR)/scripts/node/node_modules/.bin:$(PATH)

.PHONY: run test bench deps frontend host build clean

run:
	$(MAKE) --no-print-directory build TARGET=run
	./$(BUILD)/lumeq

test:
	$(MAKE) --no-print-directory build TARGET=test
	scripts/run-tests.sh $(BUILD)

bench:
	$(MAKE) --no-print-directory build TARGET=bench
	scripts/run-benchmarks.sh $(BUILD)

# What `build` sets up and whether it builds the test suites: run (no suites), test or bench.
TARGET ?= run
TESTS = $(if $(filter run,$(TARGET)),OFF,ON)

deps:
	scripts/install-deps.sh $(TARGET)

frontend: deps
	npm run build

host: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEQ_BUILD_TESTS=$(TESTS) -DLUMEQ_NODE="$$(command -v node)"
	cmake --build $(BUILD) -j $(JOBS)

build: deps
	$(MAKE) --no-print-directory frontend
	$(MAKE) --no-print-directory host

clean:
	rm -rf $(BUILD) dist

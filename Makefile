# The two commands of the README: `make run` and `make test`. Both set the machine up first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test deps frontend host build unit e2e bench clean

run: build
	./$(BUILD)/lumeq

test: build
	scripts/run-tests.sh $(BUILD)

deps:
	scripts/install-deps.sh

frontend: deps
	npm run build

host: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build: deps
	$(MAKE) --no-print-directory frontend
	$(MAKE) --no-print-directory host

bench: build
	scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) dist

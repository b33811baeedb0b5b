# The two set-up commands of the README, and a few developer targets.
BUILD ?= build
RELEASE ?= build-release
FUZZ ?= build-fuzz
JOBS ?= $(shell nproc)
# Clones in other folders share compiled objects through ccache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: deps build test demo release bench fuzz clean

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELLMORA_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

$(RELEASE)/build.ninja:
	cmake -G Ninja -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DPELLMORA_TESTS=OFF

release: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# Installs and builds on its own, so it can time both apart from the run.
demo:
	@bash scripts/demo $(RELEASE) $(JOBS)

bench: release
	bash scripts/bench $(RELEASE)

$(FUZZ)/build.ninja:
	CC=clang CXX=clang++ cmake -G Ninja -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLMORA_FUZZ=ON -DPELLMORA_TESTS=OFF

fuzz: deps $(FUZZ)/build.ninja
	cmake --build $(FUZZ) -j $(JOBS)
	bash scripts/fuzz $(FUZZ) $${FUZZ_SECONDS:-30}

clean:
	rm -rf $(BUILD) $(RELEASE) $(FUZZ)

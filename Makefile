# The two set-up commands of the README, and a few developer targets.
BUILD ?= build
RELEASE ?= build-release
FUZZ ?= build-fuzz
JOBS ?= $(shell nproc)
# Extra cmake arguments for a new build folder (CI sets -DPELLMORA_WERROR=ON).
CMAKE_ARGS ?=
# Clones in other folders share compiled objects through ccache.
export CCACHE_BASEDIR ?= $(CURDIR)

# A failed step prints one line naming it before make's own line: $(call step,name,command...)
step = $(2) || { echo "make $(MAKECMDGOALS): the $(1) step failed ($(strip $(2)))" >&2; exit 1; }

.PHONY: deps build test demo release bench fuzz clean

deps:
	@$(call step,install,bash scripts/install-deps)

$(BUILD)/build.ninja:
	@$(call step,configure,cmake -G Ninja -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELLMORA_SANITIZE=ON $(CMAKE_ARGS))

build: deps $(BUILD)/build.ninja
	@$(call step,build,cmake --build $(BUILD) -j $(JOBS))

test: build
	@$(call step,test,cd $(BUILD) && ctest --output-on-failure -j $(JOBS))

$(RELEASE)/build.ninja:
	@$(call step,configure,cmake -G Ninja -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DPELLMORA_TESTS=OFF $(CMAKE_ARGS))

release: deps $(RELEASE)/build.ninja
	@$(call step,build,cmake --build $(RELEASE) -j $(JOBS))

# Installs and builds on its own, so it can time both apart from the run; it names a failed step
# itself.
demo:
	@bash scripts/demo $(RELEASE) $(JOBS)

bench:
	@$(call step,install,bash scripts/install-deps --bench)
	@$(MAKE) --no-print-directory release
	@$(call step,bench,bash scripts/bench $(RELEASE))

$(FUZZ)/build.ninja:
	@$(call step,configure,CC=clang CXX=clang++ cmake -G Ninja -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLMORA_FUZZ=ON -DPELLMORA_TESTS=OFF $(CMAKE_ARGS))

# Builds only the fuzz programs and what they link, then runs each FUZZ_SECONDS (30 by default).
fuzz: deps $(FUZZ)/build.ninja
	@$(call step,build,cmake --build $(FUZZ) -j $(JOBS) --target fuzzers)
	@$(call step,fuzz,bash scripts/fuzz $(FUZZ) $${FUZZ_SECONDS:-30})

clean:
	rm -rf $(BUILD) $(RELEASE) $(FUZZ)

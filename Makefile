# Two entry points for a fresh Debian 12 machine, run as root:
#   make run   builds the server and serves the bundled sample page on port 8888
#   make test  builds everything and runs the whole test suite

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PORT ?= 8888

# Debian packages the build and the tests need.
BUILD_PACKAGES := cmake make g++ libboost1.81-dev libgtest-dev curl

.PHONY: all deps build run test clean

all: build

# Installs only what is missing, so a prepared machine makes no network calls.
deps:
	@missing=""; for p in $(BUILD_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPAGESERVER_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target server
	cp www/index.html $(BUILD_DIR)/index.html
	$(BUILD_DIR)/server -port $(PORT)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

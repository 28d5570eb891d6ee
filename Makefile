# Two entry points for a fresh Debian 12 or 13 machine, run as root:
#   make run   builds the server and serves www/index.html on port 8888; needs only the
#              compiler and Boost
#   make test  installs what every phase needs, builds everything and runs the whole suite in
#              phases, each one's output in $(LOG_DIR)/TARGET.log, and ends with a table
#              (tests/all.sh); it fails when any phase fails

BUILD_DIR ?= build
RUN_BUILD_DIR ?= build-run
LOG_DIR ?= build-logs
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PORT ?= 8888
export LOG_DIR

# The time every download records (archive members, the image's creation), so that a build of
# the same sources gives the same bytes anywhere, at any time: the last commit's, or, where
# there is no git (an unpacked source archive), the newest modification time among the files,
# which git archive sets to the commit's. Set it to choose another.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(shell \
  if [ "$$(git -c safe.directory='*' rev-parse --show-toplevel 2>/dev/null)" = "$(CURDIR)" ]; then \
    git -c safe.directory='*' log -1 --format=%ct; \
  else \
    find . \( -name 'build*' -o -name .git \) -prune -o -type f -printf '%T@\n' | \
      sort -n | tail -n 1 | cut -d . -f 1; \
  fi)
endif
export SOURCE_DATE_EPOCH

# This machine's Debian release, 12 or 13 (VERSION_ID in /etc/os-release).
DEBIAN_VERSION := $(shell . /etc/os-release 2>/dev/null && echo "$${VERSION_ID:-}")
# The release's own Boost, libboost-dev, where it is at least the 1.81 that CMakeLists.txt
# asks for: Debian 13's is 1.83. Debian 12's libboost-dev is 1.74, so there it is the newer
# Boost that Debian 12 ships beside it.
BOOST_PACKAGE := $(if $(filter 12,$(DEBIAN_VERSION)),libboost1.81-dev,libboost-dev)

# Debian packages the server's build needs, and those the test build adds.
RUN_PACKAGES := cmake make g++ $(BOOST_PACKAGE)
BUILD_PACKAGES := $(RUN_PACKAGES) libgtest-dev curl

# Every ctest call fails when it finds no test, so a build without its tests cannot pass.
CTEST := ctest --no-tests=error --output-on-failure

.PHONY: all deps run-deps build run test test-deps check clean sanitize test-asan test-tsan stress

all: build

# Installs only what is missing, so a prepared machine makes no network calls.
deps:
	@sh tools/install-missing $(BUILD_PACKAGES)
run-deps:
	@sh tools/install-missing $(RUN_PACKAGES)

# The build the tests use: always with its tests.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPAGESERVER_TESTS=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# A build of its own without the tests, so that it never turns off the tests' build. The page
# beside the executable is a link to www/index.html, so an edit there shows at the next request.
run: run-deps
	cmake -S . -B $(RUN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPAGESERVER_TESTS=OFF
	cmake --build $(RUN_BUILD_DIR) -j $(JOBS) --target server
	ln -sfn $(CURDIR)/www/index.html $(RUN_BUILD_DIR)/index.html
	$(RUN_BUILD_DIR)/server -port $(PORT)

# The whole suite, phase by phase: packages, build, unit and end-to-end tests, the same under
# AddressSanitizer with UBSan and under ThreadSanitizer, the load and fault tests, the Windows
# build under Wine, the container image, and the deployment checks. V=1 shows each phase's
# output as it runs.
test:
	+@V=$(V) bash tests/all.sh

# Everything the phases install, at once: the build's and Wine's with their recommendations,
# the packaging's, the deployment checks' and the image's without.
test-deps:
	@sh tools/install-missing $(BUILD_PACKAGES) $(WIN_PACKAGES)
	@APT_FLAGS=--no-install-recommends sh tools/install-missing $(PACKAGE_PACKAGES) \
	  $(DEPLOY_TEST_PACKAGES) $(IMAGE_PACKAGES)

# Unit and end-to-end tests of the build.
check: build
	cd $(BUILD_DIR) && $(CTEST) -j $(JOBS) -LE stress

# Unit and end-to-end tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then with
# ThreadSanitizer for the server's threads; a sanitizer report fails the test that caused it.
sanitize: test-asan test-tsan
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPAGESERVER_TESTS=ON \
	  -DPAGESERVER_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST) -j $(JOBS) -LE stress
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAGESERVER_TESTS=ON \
	  -DPAGESERVER_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(CTEST) -j $(JOBS) -LE stress

# Load and fault tests: crowds of connections, slow and vanishing clients, a page that changes
# while it is sent, a million keep-alive requests.
stress: build
	cd $(BUILD_DIR) && $(CTEST) -L stress

clean:
	rm -rf $(BUILD_DIR) $(RUN_BUILD_DIR) $(LOG_DIR) build-asan build-tsan

# ---------------------------------------------------------------------------------------------
# make bench           the server against nginx, h2o and lighttpd on this machine over loopback
#                      (bench/bench.sh run profile sweep; the servers set up alike by
#                      bench/peers.sh): the workloads and their goals, what one request costs
#                      each, how the costs grow. One run writes docs/benchmark.md, docs/sweeps.md
#                      and their charts.
# make bench-profile   the per-request profile alone     } to $(BENCH_RESULTS),
# make bench-sweep     the sweeps alone                  } docs/ left as it is
# make bench-cpus      the CPU sweep alone: requests/s against the CPUs the server is given, the
#                      load generator on CPUs of its own (4 CPUs or more), to $(BENCH_RESULTS);
#                      with REPORT_DIR=docs it rewrites only that sweep's section of
#                      docs/sweeps.md and docs/sweep-cpus.svg. Quick: ROUNDS=1 DURATION=3
# make bench-compare OLD=path NEW=path   two builds of the server on make bench's workloads,
#                      alternating, with ministat's verdict on each ($(BENCH_RESULTS)/compare.md)
# make bench-smoke     all of make bench, briefly, to $(BENCH_SMOKE_DIR) (docs/ left as it is)
# bench/callgrind.sh SERVER   user-space instructions per request of one build, keep-alive and
#                      a new connection per request: the same count on any machine
# They measure and report; they assert nothing. Settings (ROUNDS, DURATION, ...) are described
# at the top of bench/bench.sh and pass through the environment.

BENCH_PACKAGES := wrk apache2-utils procps strace valgrind ministat python3-matplotlib
BENCH_RESULTS ?= $(BUILD_DIR)/bench
BENCH_SMOKE_DIR ?= /tmp/bench-smoke
BENCH_SMOKE := ROUNDS=1 DURATION=2 AB_REQUESTS=2000 LARGE_MIB=16 IDLE_CONNS=300 CONNS="1 50" \
  SIZES="1k 1m" IDLE_STEPS="1 100" PROFILE_REQUESTS=2000 STRACE_REQUESTS=1000 STRACE_MIB_REQUESTS=300 \
  CALLGRIND_REQUESTS=300 PROFILE_REPEAT=1

.PHONY: bench bench-deps bench-server bench-profile bench-sweep bench-cpus bench-compare bench-smoke

# Installs only what is missing (nginx-light only when no nginx is installed at all), and keeps
# Debian from starting the services nginx, h2o and lighttpd bring: the bench starts its own
# copies on ports of its own and stops only those.
bench-deps:
	@APT_FLAGS=--no-install-recommends sh tests/deploy/install-without-starting $(BENCH_PACKAGES) \
	  "nginx|nginx-light" h2o lighttpd python3

bench-server: deps bench-deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target server

bench: bench-server
	SERVER_BIN="$(abspath $(BUILD_DIR))/server" RESULTS="$(abspath $(BENCH_RESULTS))" REPORT_DIR="$(abspath docs)" \
	  BENCH_COMMAND="make bench" bash bench/bench.sh run profile sweep

bench-profile bench-sweep: bench-server
	SERVER_BIN="$(abspath $(BUILD_DIR))/server" RESULTS="$(abspath $(BENCH_RESULTS))" \
	  BENCH_COMMAND="make $@" bash bench/bench.sh $(@:bench-%=%)

bench-cpus: bench-server
	SWEEPS=cpus SERVER_BIN="$(abspath $(BUILD_DIR))/server" RESULTS="$(abspath $(BENCH_RESULTS))" \
	  $(if $(REPORT_DIR),REPORT_DIR="$(abspath $(REPORT_DIR))") BENCH_COMMAND="make bench-cpus" \
	  bash bench/bench.sh sweep

bench-compare: bench-deps
	@[ -n "$(OLD)" ] && [ -n "$(NEW)" ] || { echo "usage: make bench-compare OLD=path NEW=path"; exit 2; }
	RESULTS="$(abspath $(BENCH_RESULTS))" BENCH_COMMAND="make bench-compare OLD=$(OLD) NEW=$(NEW)" \
	  bash bench/bench.sh compare "$(OLD)" "$(NEW)"

bench-smoke: bench-server
	mkdir -p $(BENCH_SMOKE_DIR)
	$(BENCH_SMOKE) SERVER_BIN="$(abspath $(BUILD_DIR))/server" RESULTS="$(abspath $(BENCH_SMOKE_DIR))" \
	  BENCH_COMMAND="make bench-smoke" \
	  bash bench/bench.sh run profile sweep

# ---------------------------------------------------------------------------------------------
# make windows        cross-builds the Windows x64 executable, $(WIN_BUILD_DIR)/server.exe, with
#                     mingw-w64 (and the Windows seam checks beside it)
# make test-windows   runs the seam checks and the end-to-end suite against server.exe under
#                     Wine, in a Wine prefix of its own that is removed afterwards
# make test runs test-windows after the Linux suite.

WIN_BUILD_DIR ?= build-win
WIN_PACKAGES := g++-mingw-w64-x86-64-posix wine wine64

.PHONY: windows windows-deps test-windows clean-windows

# Installs only what is missing, like deps.
windows-deps:
	@sh tools/install-missing $(WIN_PACKAGES)

windows: deps windows-deps
	cmake -S . -B $(WIN_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DPAGESERVER_TESTS=OFF
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)

# The end-to-end tests stay Linux programs; only the server they start runs under Wine.
# Wine needs a UTF-8 locale to reach files whose names have non-ASCII letters. The prefix is
# made and its wineserver kept alive before the first test, so no test waits for either.
test-windows: build windows
	@prefix=$$(mktemp -d /tmp/pageserver-wine.XXXXXX); \
	export WINEPREFIX="$$prefix/prefix" WINEARCH=win64 WINEDEBUG=-all LC_ALL=C.UTF-8; \
	trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; rm -rf "$$prefix"' EXIT; \
	trap 'exit 130' INT TERM; \
	echo "preparing a Wine prefix in $$WINEPREFIX"; \
	if ! wineboot -i >"$$prefix/wineboot.log" 2>&1; then cat "$$prefix/wineboot.log"; exit 1; fi; \
	wineserver -p; \
	status=0; \
	echo "== Windows seam checks under Wine"; \
	$(CTEST) --test-dir $(WIN_BUILD_DIR) -L win32 || status=1; \
	echo "== end-to-end suite against $(WIN_BUILD_DIR)/server.exe under Wine"; \
	SERVER_UNDER_TEST="$(abspath $(WIN_BUILD_DIR))/server.exe" SERVER_LAUNCHER=wine \
	  $(CTEST) --test-dir $(BUILD_DIR) -L e2e -j $(JOBS) || status=1; \
	exit $$status

clean: clean-windows
clean-windows:
	rm -rf $(WIN_BUILD_DIR)

# ---------------------------------------------------------------------------------------------
# make fuzz   builds the libFuzzer targets in fuzz/ with clang, ASan and UBSan, and runs each
#             for FUZZ_SECONDS (default 60) from its seeds in fuzz/corpus/<name>. What the
#             fuzzer adds goes to $(FUZZ_BUILD_DIR)/corpus/<name>, so the committed seeds stay
#             few; a finding fails the target and leaves its input in $(FUZZ_BUILD_DIR)/artifacts.
#             One target for longer: make fuzz FUZZ_TARGETS=connection FUZZ_SECONDS=600

FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= connection parser ranges http_date path options
# The release's default clang (14 on Debian 12, 19 on 13) and its sanitizer and fuzzer runtime.
FUZZ_PACKAGES := cmake make clang libclang-rt-dev $(BOOST_PACKAGE)

.PHONY: fuzz fuzz-deps clean-fuzz

# Installs only what is missing, like deps.
fuzz-deps:
	@sh tools/install-missing $(FUZZ_PACKAGES)

fuzz: fuzz-deps
	cmake -S fuzz -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@mkdir -p $(FUZZ_BUILD_DIR)/artifacts; status=0; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t; \
	  dict=""; if [ -f fuzz/$$t.dict ]; then dict="-dict=fuzz/$$t.dict"; fi; \
	  log=$(FUZZ_BUILD_DIR)/$$t.log; \
	  echo "== $$t for $(FUZZ_SECONDS)s (log: $$log)"; \
	  if ! $(FUZZ_BUILD_DIR)/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -print_final_stats=1 \
	      $$dict -artifact_prefix=$(FUZZ_BUILD_DIR)/artifacts/$$t- \
	      $(FUZZ_BUILD_DIR)/corpus/$$t fuzz/corpus/$$t >$$log 2>&1; then \
	    status=1; tail -n 40 $$log; \
	  fi; \
	  grep -E '^Done [0-9]+ runs|stat::number_of_executed_units' $$log || true; \
	done; \
	exit $$status

clean: clean-fuzz
clean-fuzz:
	rm -rf $(FUZZ_BUILD_DIR)

# ---------------------------------------------------------------------------------------------
# make package           $(PKG_BUILD_DIR)/pageserver_VERSION_amd64.deb and
#                        pageserver-VERSION-linux-x86_64.tar.gz, built with Debian's hardening
#                        flags (cmake/Packaging.cmake; VERSION is the project's in CMakeLists.txt)
# make package-windows   $(WIN_BUILD_DIR)/pageserver-VERSION-windows-x64.zip from the cross build
# Each writes SHA256SUMS beside its downloads. Built again from the same sources, in any folder
# at any time, they are the same bytes: their times are SOURCE_DATE_EPOCH (above), and the
# archives are rewritten in a fixed order with fixed owners and modes (tools/rewrite-archive).
# make test-deploy       the three checked (lintian, the unit, the .deb installed and run, its
#                        executable's hardening read from the file: tests/deploy/hardening.sh), the
#                        .deb installed in a root of this Debian release booted with systemd
#                        (systemd-nspawn) and its socket and service run there, restarted and
#                        upgraded under load, and the server behind real
#                        nginx and haproxy, one instance and two (tests/deploy/run.sh), then
#                        test-reproducible and test-other-release; make test runs it last
# make test-reproducible the three and the image archive built a second time from a copy of
#                        these sources in another folder, with other build folders, and compared
#                        byte for byte with these (tests/deploy/reproducible.sh)
# make test-other-release  make run and make check on the other Debian release (13 on 12, 12
#                        on 13), in a chroot of a fresh minimal root that has only what a new
#                        user adds first, with a clone of this checkout's commit (changes not
#                        committed are not in it): tests/deploy/other-release.sh. The base root
#                        is made once and kept in $(OTHER_RELEASE_DIR)

PKG_BUILD_DIR ?= build-pkg
# cpack's Debian generator finds the package's dependencies with dpkg-shlibdeps, which needs file;
# zip writes the Windows archive again in a fixed form. The systemd check's clients, which count
# what restarts do to them, are a Python script (tests/deploy/restart_load.py).
PACKAGE_PACKAGES := dpkg-dev file zip
DEPLOY_TEST_PACKAGES := lintian systemd systemd-container debootstrap man-db iproute2 nginx haproxy \
  curl python3
# What a new user adds to a minimal root of the other release before the README's commands:
# make, and git with the certificates to clone over HTTPS. tools/install-missing, which make run
# calls, needs only sh, dpkg-query and apt-get, which every root has.
OTHER_RELEASE_PACKAGES := make git ca-certificates
OTHER_RELEASE_DIR ?= build-other-release

.PHONY: package package-deps package-windows deploy-test-deps test-deploy test-reproducible \
  test-other-release clean-package clean-other-release

# Installs only what is missing, like deps.
package-deps:
	@sh tools/install-missing $(PACKAGE_PACKAGES)

# The flags Debian builds its own packages with; hardening=+all adds immediate binding (bindnow).
package: deps package-deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(PKG_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPAGESERVER_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(PKG_BUILD_DIR) -j $(JOBS) --target server
	cd $(PKG_BUILD_DIR) && cpack
	sh tools/rewrite-archive $(PKG_BUILD_DIR)/pageserver-$(VERSION)-linux-x86_64.tar.gz
	cd $(PKG_BUILD_DIR) && sha256sum pageserver_$(VERSION)_amd64.deb \
	  pageserver-$(VERSION)-linux-x86_64.tar.gz >SHA256SUMS

package-windows: windows package-deps
	cd $(WIN_BUILD_DIR) && cpack
	sh tools/rewrite-archive $(WIN_BUILD_DIR)/pageserver-$(VERSION)-windows-x64.zip
	cd $(WIN_BUILD_DIR) && sha256sum pageserver-$(VERSION)-windows-x64.zip >SHA256SUMS

# Installs only what is missing; nginx and haproxy neither start nor stay enabled.
deploy-test-deps:
	@APT_FLAGS=--no-install-recommends sh tools/install-missing $(DEPLOY_TEST_PACKAGES)

test-deploy: package package-windows deploy-test-deps
	@status=0; \
	bash tests/deploy/run.sh $(PKG_BUILD_DIR) $(WIN_BUILD_DIR) || status=1; \
	$(MAKE) --no-print-directory test-reproducible || status=1; \
	$(MAKE) --no-print-directory test-other-release || status=1; \
	exit $$status

# The image is built and compared only where podman can run (see test-image).
test-reproducible: package package-windows
	@if problem=$$(sh tools/with-mount-root --problem); then \
	  $(MAKE) --no-print-directory image-archive || exit 1; \
	  image=$(IMAGE_ARCHIVE); \
	else \
	  echo "  skip  the image archive built twice: $$problem"; \
	  image=; \
	fi; \
	bash tests/deploy/reproducible.sh $(PKG_BUILD_DIR) $(WIN_BUILD_DIR) "$$image"

test-other-release: deploy-test-deps
	@OTHER_RELEASE_DIR="$(abspath $(OTHER_RELEASE_DIR))" \
	  OTHER_RELEASE_PACKAGES="$(OTHER_RELEASE_PACKAGES)" bash tests/deploy/other-release.sh

clean: clean-package clean-other-release
clean-package:
	rm -rf $(PKG_BUILD_DIR)
# Nothing is mounted in it outside the check's own namespaces, so it is plain files.
clean-other-release:
	rm -rf --one-file-system $(OTHER_RELEASE_DIR)

# ---------------------------------------------------------------------------------------------
# make image        an OCI image from scratch: the server as a hardened static PIE, the sample
#                   page and the license (deploy/image/), run as user 65532, saved as
#                   $(IMAGE_BUILD_DIR)/pageserver-VERSION-oci.tar and loaded into this machine's
#                   podman as localhost/pageserver:VERSION
# make test-image   the image's executable checked for its hardening (tests/deploy/hardening.sh),
#                   and the saved image run with podman in a network namespace and a storage of
#                   its own (tests/deploy/image.sh), locked down: as its user, not root, read-only,
#                   without capabilities; the page on a published loopback port, an edit through
#                   a volume, a stop at once, the server's threads under CPU limits; and the
#                   Kubernetes manifest (deploy/kubernetes/) run with podman kube play
#                   (tests/deploy/kube.sh); make test runs it before test-deploy. Where no
#                   container can start for want of control groups (tools/container-problem),
#                   the podman parts say why and are skipped.

IMAGE_BUILD_DIR ?= build-image
# dpkg-dev for dpkg-buildflags, binutils for the hardening check's readelf and objdump,
# iproute2 for the ip that brings up the loopback of the test's network namespaces;
# catatonit is the pause process of the pods that podman kube play makes (a recommendation of
# podman's, which these installs leave out); nftables's nft is what the network backend of
# Debian 13's podman sets up its networks with.
IMAGE_PACKAGES := podman runc containernetworking-plugins iptables nftables dpkg-dev binutils \
  iproute2 catatonit
VERSION := $(shell grep -m 1 '^project' CMakeLists.txt | grep -o 'VERSION [0-9.]*' | cut -d ' ' -f 2)
IMAGE_ARCHIVE := $(IMAGE_BUILD_DIR)/pageserver-$(VERSION)-oci.tar

.PHONY: image image-deps image-archive test-image clean-image

# Installs only what is missing, like deps; podman's own services stay off.
image-deps:
	@APT_FLAGS=--no-install-recommends sh tools/install-missing $(IMAGE_PACKAGES)

# The .deb's hardening flags (see package) as far as a static executable takes them: a static
# PIE, so that it is loaded at a random address like a dynamic one (every object compiled
# -fPIE), whose relocations are all done at start and then made read-only (RELRO with immediate
# binding), with the fortified calls and the strong stack protector; and stack-clash protection,
# which Debian 12's dpkg-buildflags does not give yet.
image-archive: deps image-deps
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(IMAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPAGESERVER_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS) \
	    -fPIE -fstack-clash-protection" \
	  -DCMAKE_EXE_LINKER_FLAGS="-static-pie $$(dpkg-buildflags --get LDFLAGS)"
	cmake --build $(IMAGE_BUILD_DIR) -j $(JOBS) --target server
	sh deploy/image/build.sh $(IMAGE_BUILD_DIR)/server $(VERSION) $(IMAGE_ARCHIVE)
	cd $(IMAGE_BUILD_DIR) && sha256sum $(notdir $(IMAGE_ARCHIVE)) >SHA256SUMS

image: image-archive
	podman load -q -i $(IMAGE_ARCHIVE)
	@echo "run it: podman run --rm -p 8888:8888 localhost/pageserver:$(VERSION)"

# Where no mount namespace can be made private (a chroot whose mounts are shared with the
# host's), podman cannot run: the test says why and how to run it instead, and is skipped.
test-image:
	@if problem=$$(sh tools/with-mount-root --problem); then \
	  $(MAKE) --no-print-directory image-archive && \
	  bash tests/deploy/run.sh --image $(IMAGE_ARCHIVE); \
	else \
	  echo "  skip  the container image: $$problem"; \
	fi

clean: clean-image
clean-image:
	rm -rf $(IMAGE_BUILD_DIR)

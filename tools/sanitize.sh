#!/usr/bin/env bash
# The test suite under the sanitizers, built with clang: every test under AddressSanitizer and
# UndefinedBehaviorSanitizer with leak checking (build-asan), then every test again under ThreadSanitizer
# (build-tsan); with each, the tools' demo across processes over sockets (servicemanager, tp-service and tpctl of
# that build), which fails on any report of the sanitizer. Installs what it needs on a fresh Debian machine (apt-get, with sudo unless run as root).
#
#   tools/sanitize.sh [asan|tsan|gcc|all]   default: all
# gcc: the same flags given to gcc build and link the project, and the demo runs clean (no tests: the suite runs
# under clang's).
#
# JOBS tunes the build and the test runs; TSAN_TESTS is the ctest name filter of the ThreadSanitizer run.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

JOBS=${JOBS:-$(nproc)}
# Every test: besides the tests written for concurrency, any test that kills a loopback has a runtime thread
# telling its death recipients.
TSAN_TESTS=${TSAN_TESTS:-.}

usage() {
    echo "usage: tools/sanitize.sh [asan|tsan|gcc|all]" >&2
    exit 2
}

# clang with the runtimes of both runs, and what the tests build with.
need_tools() {
    need_packages cmake make g++ pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev
    need_clang address,undefined thread
}

# AddressSanitizer and UBSan come the usual way, through CMAKE_CXX_FLAGS; ThreadSanitizer through TP_SANITIZE. Where
# clang leaves a sanitizer's runtime to the executable, the build drops --no-undefined from the shared libraries.
configure() {
    local dir=$1
    shift
    say "configuring $dir with clang $*"
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DTP_WERROR=ON "$@" >/dev/null
    say "building $dir"
    cmake --build "$dir" -j "$JOBS"
}

# The tools' demo (tools/tp-service/demo.sh) natively over sockets with the programs of build DIR; the sanitizer's
# reports go to files of their own, and any report fails it.
socket_demo() {
    local dir=$1 what=$2 bin scratch
    bin=$(tool_links "$dir")
    scratch=$(mktemp -d)
    say "running the tools' demo across processes over sockets under $what"
    local report=$scratch/report
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:log_path=$report" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:log_path=$report" \
        TSAN_OPTIONS="${TSAN_OPTIONS:-}:log_path=$report" BINDER_TRANSPORT=socket \
        BINDER_SOCKET="$scratch/servicemanager" sh tools/tp-service/demo.sh "$bin" >"$dir/socket-demo.log" 2>&1 || true
    if ls "$scratch"/report.* >/dev/null 2>&1; then
        cat "$scratch"/report.*
        rm -rf "$scratch"
        echo "sanitize: $what reported on the tools' demo over sockets (its output: $dir/socket-demo.log)" >&2
        exit 1
    fi
    grep -q '^hwTsSetGloveMode: ok' "$dir/socket-demo.log" ||
        { rm -rf "$scratch"; echo "sanitize: the demo over sockets did not run (see $dir/socket-demo.log)" >&2; exit 1; }
    rm -rf "$scratch"
}

run_asan() {
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    configure build-asan \
        "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
    say "running every test under AddressSanitizer and UndefinedBehaviorSanitizer"
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$JOBS"
    say "running the demo under AddressSanitizer and UndefinedBehaviorSanitizer"
    build-asan/examples/touchscreen_demo >/dev/null
    socket_demo build-asan "AddressSanitizer and UndefinedBehaviorSanitizer"
}

run_gcc() {
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    say "configuring build-asan-gcc with g++ -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined"
    cmake -S . -B build-asan-gcc -DCMAKE_CXX_COMPILER=g++ -DTP_WERROR=ON -DTP_BUILD_TESTS=OFF \
        "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all" >/dev/null
    cmake --build build-asan-gcc -j "$JOBS"
    say "running the demo of the gcc build under AddressSanitizer and UndefinedBehaviorSanitizer"
    build-asan-gcc/examples/touchscreen_demo >/dev/null
}

run_tsan() {
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    configure build-tsan -DTP_SANITIZE=thread
    say "running the tests (ctest -R '$TSAN_TESTS') under ThreadSanitizer"
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$JOBS" -R "$TSAN_TESTS"
    socket_demo build-tsan ThreadSanitizer
}

case "${1:-all}" in
    asan) need_tools; run_asan ;;
    tsan) need_tools; run_tsan ;;
    gcc) need_tools; run_gcc ;;
    all) need_tools; run_asan; run_gcc; run_tsan ;;
    *) usage ;;
esac
say "no sanitizer report"

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each (or one) for a bounded time on a copy of
# its seed corpus, after replaying every input kept under fuzz/regressions/<target>/. Fails on any crash or
# broken invariant; prints the executions per second each target reached. Installs what it needs on a fresh
# Debian machine (apt-get, with sudo unless run as root).
#
#   tools/fuzz.sh [target|all] [seconds]   default: all targets, 30 seconds each
#   tools/fuzz.sh seeds                    rewrites fuzz/corpus/<target>/ from the targets' --write-seeds mode
#
# BUILD_DIR (build-fuzz) and JOBS tune the build; FUZZ_FLAGS adds libFuzzer flags (e.g. -use_value_profile=1).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

BUILD_DIR=${BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-$(nproc)}
# The last two are the project's own services under the service fuzzer, made from its libFuzzer template.
TARGETS=(touchscreen_stub callback_stub grip_callback_stub proxy_replies parcel_readers driver_wire driver_loop
    socket_wire socket_loop example_service fake_service)

usage() {
    echo "usage: tools/fuzz.sh [target|all] [seconds] | seeds" >&2
    echo "  targets: ${TARGETS[*]}" >&2
    exit 2
}

build() {
    need_packages cmake make g++
    need_clang
    say "configuring and building the fuzz targets in $BUILD_DIR"
    cmake -S . -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER=clang++ -DTP_BUILD_FUZZERS=ON -DTP_BUILD_TESTS=OFF \
        -DTP_BUILD_EXAMPLES=OFF -DTP_WERROR=ON >/dev/null
    cmake --build "$BUILD_DIR" --target fuzzers -j "$JOBS"
}

write_seeds() {
    for target in "${TARGETS[@]}"; do
        local dir="fuzz/corpus/$target"
        rm -rf "$dir"
        mkdir -p "$dir"
        "$BUILD_DIR/fuzz/$target" --write-seeds="$dir"
        say "$target: $(find "$dir" -type f | wc -l) seeds in $dir"
    done
}

# Replays the kept crash inputs of a target; each must now pass.
replay_regressions() {
    local target=$1 dir="fuzz/regressions/$1"
    local inputs=()
    [ -d "$dir" ] && mapfile -t inputs < <(find "$dir" -type f | sort)
    [ ${#inputs[@]} -eq 0 ] && return 0
    say "$target: replaying ${#inputs[@]} regression input(s) from $dir"
    "$BUILD_DIR/fuzz/$target" "${inputs[@]}" >"$BUILD_DIR/fuzz-logs/$target.regressions.log" 2>&1 || {
        cat "$BUILD_DIR/fuzz-logs/$target.regressions.log" >&2
        return 1
    }
}

# Fuzzes a target for $2 seconds on a fresh copy of its corpus; leaves its stats in $BUILD_DIR/fuzz-logs.
run_target() {
    local target=$1 seconds=$2
    local work="$BUILD_DIR/fuzz-corpus/$target" artifacts="$BUILD_DIR/fuzz-artifacts/$target/"
    local log="$BUILD_DIR/fuzz-logs/$target.log"
    rm -rf "$work"
    mkdir -p "$work" "$artifacts"
    cp fuzz/corpus/"$target"/* "$work"/
    say "$target: fuzzing for ${seconds}s"
    # shellcheck disable=SC2086
    if ! "$BUILD_DIR/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts" ${FUZZ_FLAGS:-} "$work" >"$log" 2>&1; then
        grep -E 'invariant broken|ERROR|runtime error|SUMMARY' "$log" | head -20 >&2 || true
        echo "$target: crashed; the input is under $artifacts (keep it in fuzz/regressions/$target/ once fixed)" >&2
        # The input itself, so that a failure seen only in a log (CI's) can be replayed: xxd -r -p turns it back.
        local input
        for input in "$artifacts"*; do
            [ -f "$input" ] || continue
            echo "$target: $(basename "$input"), $(stat -c %s "$input") bytes, as hex:" >&2
            head -c 4096 "$input" | od -An -v -tx1 | tr -d ' \n' | fold -w 128 >&2
            echo >&2
        done
        return 1
    fi
}

stat_of() { sed -n "s/^stat::$2: *//p" "$BUILD_DIR/fuzz-logs/$1.log" | tail -1; }

main() {
    local which=${1:-all} seconds=${2:-30}
    [[ "$seconds" =~ ^[0-9]+$ ]] || usage
    local selected=()
    case "$which" in
        all) selected=("${TARGETS[@]}") ;;
        seeds) build; write_seeds; return 0 ;;
        -h | --help) usage ;;
        *)
            for target in "${TARGETS[@]}"; do [ "$target" = "$which" ] && selected=("$target"); done
            [ ${#selected[@]} -eq 1 ] || usage
            ;;
    esac
    build
    mkdir -p "$BUILD_DIR/fuzz-logs"
    local failed=() results=()
    for target in "${selected[@]}"; do
        if replay_regressions "$target" && run_target "$target" "$seconds"; then
            results+=("$(printf '%-20s %10s runs %8s exec/s  corpus %s -> %s' "$target" \
                "$(stat_of "$target" number_of_executed_units)" "$(stat_of "$target" average_exec_per_sec)" \
                "$(find "fuzz/corpus/$target" -type f | wc -l)" "$(find "$BUILD_DIR/fuzz-corpus/$target" -type f | wc -l)")")
        else
            failed+=("$target")
            results+=("$(printf '%-20s FAILED' "$target")")
        fi
    done
    say "results (logs in $BUILD_DIR/fuzz-logs)"
    printf '  %s\n' "${results[@]}"
    if [ ${#failed[@]} -gt 0 ]; then
        echo "fuzzing failed: ${failed[*]}" >&2
        return 1
    fi
    say "no crash in ${#selected[@]} target(s)"
}

main "$@"

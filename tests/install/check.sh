#!/usr/bin/env bash
# Checks an install made with cmake --install into PREFIX: consumers built with pkg-config (shared, --static, the
# test doubles) and with find_package (every component), the installed programs running from where they are,
# their man pages (rendered without warnings, naming every option their --help names) and tpctl's completion.
#   tests/install/check.sh PREFIX SCRATCH
set -euo pipefail
prefix=$(cd "$1" && pwd)
scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$scratch"
fail() {
    echo "install check: $*" >&2
    exit 1
}

pcdir=$(dirname "$(find "$prefix" -name vendor.quarn.hardware.tp-V1-ndk.pc | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir vendor.quarn.hardware.tp-V1-ndk)
# shellcheck disable=SC2046
g++ -std=c++17 -o "$scratch/pc-shared" "$here/consumer.cpp" \
    $(pkg-config --cflags --libs vendor.quarn.hardware.tp-V1-ndk) -Wl,-rpath,"$libdir"
"$scratch/pc-shared"
# shellcheck disable=SC2046
g++ -std=c++17 -static -o "$scratch/pc-static" "$here/consumer.cpp" \
    $(pkg-config --static --cflags --libs vendor.quarn.hardware.tp-V1-ndk)
ldd "$scratch/pc-static" >/dev/null 2>&1 && fail "pkg-config --static made a dynamically linked program"
"$scratch/pc-static"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$scratch/pc-doubles" "$here/doubles_consumer.cpp" \
    $(pkg-config --cflags --libs vendor.quarn.hardware.tp-V1-ndk-testing gmock_main) -Wl,-rpath,"$libdir"
"$scratch/pc-doubles" >/dev/null

cmake -S "$here" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"
"$scratch/cmake/static-consumer"
ldd "$scratch/cmake/static-consumer" | grep -q 'libbinder_ndk\|libvendor' && fail "the static targets linked shared libraries"
"$scratch/cmake/doubles-consumer" >/dev/null

# The programs, each found and started from bin/ with nothing set, and their man pages.
for page in servicemanager.8 tp-service.1 tpctl.1 tp-vm-run.1 tp-binder-setup.8; do
    program=${page%.*}
    man=$prefix/share/man/man${page##*.}/$page
    [ -f "$man" ] || fail "no man page $man"
    warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$man" 2>&1) || true
    [ -z "$warnings" ] || fail "$man: $warnings"
    help=$("$prefix/bin/$program" --help 2>&1) || [ "$program" = servicemanager ] ||
        fail "$program --help failed: $help"
    for option in $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        # roff writes a hyphen as \-.
        grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$man" || fail "$man does not name $option"
    done
done

# tpctl's completion, against the installed tpctl.
PATH=$prefix/bin:$PATH bash -c '
    set -e
    source "$1/share/bash-completion/completions/tpctl"
    complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _tpctl; echo "${COMPREPLY[*]}"; }
    expect() {
        local want=$1
        shift
        local got
        got=$(complete_line "$@")
        [ "$got" = "$want" ] || { echo "completion of [$*]: got [$got], want [$want]" >&2; exit 1; }
    }
    expect "list call listen dump shell version fuzz --help --json --service --timeout --verbose --version --wait -h -v" tpctl ""
    expect "--help --json --service --timeout --verbose --version --wait" tpctl --
    expect "hwTsSetGloveMode hwTsSetGripCallback" tpctl call hwTsSetG
    expect "on off" tpctl --json call hwTsSetGloveMode o
    expect "true false on off 1 0" tpctl call hwTsSetCoverWindowSize ""
    expect "--help" tpctl call hwTsSetCoverWindowSize true ""
    expect "--seconds --service" tpctl listen --s
    expect "-l --long --help --json --service --timeout --verbose --version --wait -h -v" tpctl list -
    expect "-- --help --json --service --timeout --verbose --version --wait -h -v" tpctl shell -
    expect "--json" tpctl dump some/x --j
    expect "" tpctl shell -- --j
    expect "--seconds --seed" tpctl fuzz --se
    [ "$(complete_line tpctl call "" | tr " " "\n" | grep -c "^hw")" = 23 ] || { echo "not 23 operations" >&2; exit 1; }
' _ "$prefix"
echo "install check: libraries, programs, man pages and completion in $prefix"

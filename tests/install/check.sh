#!/usr/bin/env bash
# Checks an install made with cmake --install into PREFIX: consumers built with pkg-config (shared, --static, the
# test doubles, the service fuzzer) and with find_package (every component), libFuzzer targets made from the service
# fuzzer's template, the installed programs running from where they are, their man pages (rendered without
# warnings, naming every option their --help names, with an ENVIRONMENT section where the program reaches other
# processes) and tpctl's and tp-service's completion for bash and zsh.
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
# shellcheck disable=SC2046
g++ -std=c++17 -o "$scratch/pc-fuzzer" "$here/fuzzer/pkg_config_consumer.cpp" -I"$here/fuzzer" \
    $(pkg-config --cflags --libs vendor.quarn.hardware.tp-V1-ndk-testing) -Wl,-rpath,"$libdir"
"$scratch/pc-fuzzer" >/dev/null || fail "the service fuzzer built with pkg-config did not find the planted hang"

cmake -S "$here" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer"
"$scratch/cmake/static-consumer"
ldd "$scratch/cmake/static-consumer" | grep -q 'libbinder_ndk\|libvendor' && fail "the static targets linked shared libraries"
"$scratch/cmake/doubles-consumer" >/dev/null

# The libFuzzer template, made into targets with clang as docs/fuzzing.md shows: the fake service passes, a crash
# planted on an extreme argument and a hang planted on an empty string are each found from the seeds the template
# writes, and the input kept replays the fault, --steps naming the step.
fuzz=$scratch/fuzzer
rm -rf "$fuzz"
cmake -S "$here/fuzzer" -B "$fuzz/build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$fuzz/build" >/dev/null
mkdir -p "$fuzz/seeds"
"$fuzz/build/sound_fuzzer" --write-seeds="$fuzz/seeds"
[ "$(find "$fuzz/seeds" -type f | wc -l)" -gt 23 ] || fail "the template wrote no seed for each operation"
for kind in sound crash hang; do
    mkdir -p "$fuzz/$kind-corpus" "$fuzz/$kind-found"
    cp "$fuzz/seeds"/* "$fuzz/$kind-corpus/"
    # The sound one for a few thousand runs, the planted ones until they are found (within the two minutes).
    runs=-1
    [ "$kind" = sound ] && runs=5000
    if "$fuzz/build/${kind}_fuzzer" -max_total_time=100 -runs=$runs -artifact_prefix="$fuzz/$kind-found/" \
        "$fuzz/$kind-corpus" >"$fuzz/$kind.log" 2>&1; then
        [ "$kind" = sound ] || fail "the planted $kind was not found: $(tail -5 "$fuzz/$kind.log")"
        continue
    fi
    [ "$kind" != sound ] || fail "the fake service failed: $(grep -A5 'service fuzzer:' "$fuzz/$kind.log" | head -8)"
    found=$(find "$fuzz/$kind-found" -type f | head -n 1)
    [ -n "$found" ] || fail "the $kind's input was not kept"
    replayed=$("$fuzz/build/${kind}_fuzzer" --steps "$found" 2>&1) && fail "the $kind's input does not replay it"
    case $kind in
        crash) step='step: call hwTsSetDozeMode -2147483648 ' ;;
        hang) step='step: call hwTsSetAftConfig ""' ;;
    esac
    printf '%s\n' "$replayed" | grep -qF "$step" || fail "the $kind's replay names no '$step': $replayed"
    [ "$kind" = crash ] || printf '%s\n' "$replayed" | grep -q '^service fuzzer: hang: .* did not end within' ||
        fail "the hang's replay reports no hang: $replayed"
done

# The programs, each found and started from bin/ with nothing set, and their man pages.
for page in servicemanager.8 tp-service.1 tpctl.1 tp-vm-run.1 tp-binder-setup.8; do
    program=${page%.*}
    man=$prefix/share/man/man${page##*.}/$page
    [ -f "$man" ] || fail "no man page $man"
    warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$man" 2>&1) || true
    [ -z "$warnings" ] || fail "$man: $warnings"
    help=$("$prefix/bin/$program" --help 2>&1) || [ "$program" = servicemanager ] ||
        fail "$program --help failed: $help"
    # The programs that reach other processes say which variables choose how.
    case $program in servicemanager | tp-service | tpctl)
        grep -q '^\.SH ENVIRONMENT' "$man" || fail "$man has no ENVIRONMENT section" ;;
    esac
    for option in $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        # roff writes a hyphen as \-.
        grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$man" || fail "$man does not name $option"
    done
done

# tpctl's and tp-service's completion, against the installed programs: what bash's offers, and what zsh's offers or
# shows instead. bash splits tp-service's "OP=NAME" at the "=" as it completes; given whole, it is taken whole.
PATH=$prefix/bin:$PATH bash -c '
    set -e
    source "$1/share/bash-completion/completions/tpctl"
    source "$1/share/bash-completion/completions/tp-service"
    complete_line() {
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMPREPLY=()
        if [ "$1" = tpctl ]; then _tpctl; else _tp_service; fi
        echo "${COMPREPLY[*]}"
    }
    expect() {
        local want=$1
        shift
        local got
        got=$(complete_line "$@")
        [ "$got" = "$want" ] || { echo "completion of [$*]: got [$got], want [$want]" >&2; exit 1; }
    }
    options="--device --help --json --pretty --service --socket --timeout --transport --verbose --version --wait"
    short="-V -h -j -t -v"
    expect "list call listen dump shell version monitor calls replay describe fuzz $options $short" tpctl ""
    expect "$options" tpctl --
    expect "hwTsSetGloveMode hwTsSetGripCallback" tpctl call hwTsSetG
    expect "on off" tpctl --json call hwTsSetGloveMode o
    expect "true false on off 1 0" tpctl -t 2 call hwTsSetCoverWindowSize ""
    # Nothing where a number or a time is expected, nor past the last parameter.
    expect "" tpctl call hwTsSetCoverWindowSize true ""
    expect "" tpctl call hwTsSetDozeMode ""
    expect "" tpctl call hwTsSetDozeMode 1 2 3 ""
    expect "" tpctl call hwTsSnrTest ""
    expect "" tpctl --timeout ""
    expect "driver socket" tpctl --transport ""
    expect "--seconds --service --socket" tpctl listen --s
    expect "--timestamps --timeout --transport" tpctl listen --t
    expect "-l --long $options $short" tpctl list -
    expect "-- $options $short" tpctl shell -
    expect "--json" tpctl dump some/x --j
    expect "" tpctl shell -- --j
    expect "--seconds --seed --service" tpctl fuzz --se
    expect "--write --wait" tpctl monitor --w
    expect "hwTsSetGloveMode hwTsSetGripCallback" tpctl monitor --op hwTsSetG
    expect "--to --timeout --transport" tpctl replay --t
    expect "--record" tpctl listen --r
    expect "$(compgen -f -- "$1/b")" tpctl listen --record "$1/b"
    expect "--json" tpctl listen --record some.script --j
    [ "$(complete_line tpctl call "" | tr " " "\n" | grep -c "^hw")" = 23 ] || { echo "not 23 operations" >&2; exit 1; }
    expect "--delay --device --die-after" tp-service --d
    expect "hwTsSetGloveMode= hwTsSetGripCallback=" tp-service --answer hwTsSetG
    expect "hwTsSnrTest=" tp-service --delay hwTsSn
    expect "EX_ILLEGAL_ARGUMENT EX_ILLEGAL_STATE" tp-service --answer hwTsSnrTest = EX_IL
    expect "hwTsSnrTest=STATUS_DEAD_OBJECT" tp-service --answer hwTsSnrTest=STATUS_DE
    expect "" tp-service --delay hwTsSnrTest = ""
    expect "" tp-service --die-after ""
    expect "driver socket" tp-service --transport ""
    [ "$(complete_line tp-service --answer "" | wc -w)" = 23 ] || { echo "not 23 operations" >&2; exit 1; }
    [ "$(complete_line tp-service --answer hwTsSnrTest = "" | tr " " "\n" | grep -c "^EX_\|^STATUS_")" -gt 20 ] ||
        { echo "not the answers" >&2; exit 1; }
' _ "$prefix"
PATH=$prefix/bin:$PATH zsh -f -c '
    source "$1/share/zsh/site-functions/_tpctl"
    source "$1/share/zsh/site-functions/_tp-service"
    # What is offered, with the prefix and suffix it is given.
    compadd() {
        local prefix= suffix=
        while [[ $1 == -[PS] ]]; do
            [[ $1 == -P ]] && prefix=$2 || suffix=$2
            shift 2
        done
        [[ $1 == -- ]] && shift
        print -r -- "${prefix}${(j: :)@}${suffix}"
    }
    _message() { print -r -- "($*)"; }
    _files() { print -r -- "(files)"; }
    expect() {
        local want=$1 got
        shift
        words=("$@")
        CURRENT=$#
        if [[ $1 == tpctl ]]; then got=$(_tpctl); else got=$(_tp_service); fi
        [[ $got == "$want" ]] || { print -u2 "zsh completion of [$*]: got [$got], want [$want]"; exit 1; }
    }
    expect "(mode:int32)" tpctl call hwTsSetDozeMode ""
    expect "(arg2:int32)" tpctl --json call hwTsSetDozeMode 1 -1 ""
    expect "(hwTsSnrTest takes no more arguments)" tpctl call hwTsSnrTest ""
    expect "true false on off 1 0" tpctl call hwTsSetGloveMode ""
    expect "(TIME: seconds (2, 0.5) or with a unit (500ms, 1.5s, 2m))" tpctl listen --seconds ""
    expect "(files)" tpctl --socket ""
    expect "driver socket" tpctl --transport ""
    expect "(N: the seed of a run of fuzz)" tpctl fuzz --seed ""
    expect "(UID: only the calls of this uid)" tpctl monitor --uid ""
    expect "(files)" tpctl replay ""
    expect "(files)" tpctl listen --record ""
    words=(tpctl call "")
    CURRENT=3
    [[ $(_tpctl) == *" hwTsSetDozeMode "* ]] || { print -u2 "zsh completion: no operations after call"; exit 1; }
    expect "(TIME: seconds (2, 0.5) or with a unit (500ms, 1.5s, 2m), at most 1 h)" tp-service --delay hwTsSnrTest=
    expect "(MESSAGE (for EX_SERVICE_SPECIFIC, CODE[:MESSAGE]))" tp-service --answer hwTsSnrTest=EX_SECURITY:
    expect "(N: the operation calls answered before the end)" tp-service --die-after ""
    expect "(files)" tp-service --script ""
    words=(tp-service --answer "")
    [[ $(_tp_service) == "hwSetFeatureConfig "*" hwTsStylusCalibrationMmiTest=" ]] ||
        { print -u2 "zsh completion: not the operations after --answer"; exit 1; }
    words=(tp-service --answer hwTsSnrTest=)
    [[ $(_tp_service) == "hwTsSnrTest=EX_"*" STATUS_"* ]] || { print -u2 "zsh completion: not the answers after OP="; exit 1; }
' _ "$prefix"
echo "install check: libraries, the service fuzzer's template, programs, man pages and completion in $prefix"

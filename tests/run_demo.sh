#!/usr/bin/env bash
# Runs `./run demo` as a user does, its output redirected to a file, and checks what the file holds: the demo's
# build kept out of it (in its log, which names only the demo's targets), every message of the demo's programs in
# the order they came, standard error's included, so that the session of docs/tools.md appears as it stands there
# (numbers and the registry's socket path aside, which change from run to run); then a build that fails, which
# must name its log.
#   tests/run_demo.sh BUILD_DIR SCRATCH
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
rm -rf "$2"
mkdir -p "$2"
scratch=$(cd "$2" && pwd)
fail() { echo "run demo: $*" >&2; exit 1; }

cd "$root"
BUILD_DIR=$build ./run demo >"$scratch/demo.out" </dev/null || fail "./run demo failed ($scratch/demo.out)"
cat "$scratch/demo.out"
log=$(cd "$build" && pwd)/demo-build.log
grep -qxF "==> building touchscreen_demo servicemanager tp-service tpctl in $build (its output in $log)" \
    "$scratch/demo.out" || fail "the output does not name the build's log $log"
grep -qE '^\[ *[0-9]+%\]|^\[[0-9]+/[0-9]+\]|^-- |Built target' "$scratch/demo.out" &&
    fail "the build's output is in the demo's"
grep -q '^\[100%\] Built target tpctl$' "$log" || fail "the build's log $log does not show tpctl built"
grep -q 'Built target .*_tests$' "$log" && fail "the demo built tests (see $log)"
grep -qxF 'Service state afterwards' "$scratch/demo.out" || fail "no output of touchscreen_demo"

# The session of docs/tools.md, a block of lines in a row of the output, with every number and the socket's
# directory written alike on both sides and runs of spaces as one (a table's columns follow its numbers' widths).
normal() { sed -E 's#/[^ ]*/servicemanager#SOCKET#g; s/[0-9]+/N/g; s/ +/ /g'; }
awk '/^<!-- the demo.s session: / { found = 1; next } found && /^```/ { if (inside) exit; inside = 1; next } inside' \
    docs/tools.md | normal >"$scratch/documented"
[ -s "$scratch/documented" ] || fail "docs/tools.md has no demo session"
normal <"$scratch/demo.out" >"$scratch/shown"
if grep -qxF '==> the touchscreen tools on this host'"'"'s binder driver: servicemanager, tp-service and a tpctl session' \
    "$scratch/shown"; then
    echo "run demo: the demo ran over the binder driver; the session of docs/tools.md is the one over sockets"
else
    awk 'BEGIN { n = m = best = at = 0 }
         NR == FNR { want[n++] = $0; next }
         { line[m++] = $0 }
         END {
             for (i = 0; i < m; ++i) {
                 for (j = 0; j < n && i + j < m && line[i + j] == want[j]; ++j) {}
                 if (j == n) exit 0
                 if (j > best) { best = j; at = i }
             }
             printf "run demo: the session of docs/tools.md differs from the demo'"'"'s at its line %d: \"%s\" (shown: \"%s\")\n", best + 1, want[best], line[at + best] > "/dev/stderr"
             exit 1
         }' "$scratch/documented" "$scratch/shown" || exit 1
fi

# A build that fails ends the demo with the log's path.
broken=$scratch/broken-build
rc=0
BUILD_DIR=$broken TP_CMAKE_ARGS=-DCMAKE_CXX_COMPILER=/nonexistent/c++ ./run demo >"$scratch/broken.out" </dev/null ||
    rc=$?
[ "$rc" -ne 0 ] || fail "./run demo passed with a build that fails"
grep -qF "its whole output is in $broken/demo-build.log" "$scratch/broken.out" ||
    { cat "$scratch/broken.out"; fail "a failed build does not name its log"; }
[ -s "$broken/demo-build.log" ] || fail "the failed build left no log"
echo "run demo: ./run demo showed the demo, and the session of docs/tools.md"

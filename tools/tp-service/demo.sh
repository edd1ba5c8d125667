#!/bin/sh
# The touchscreen tools' demo: the registry, tp-service replaying a short event script, and a tpctl session.
# POSIX sh, so the test VM's busybox runs it as well as a host shell. A registry that runs already is used.
#   demo.sh [DIR]   DIR holds servicemanager, tp-service and tpctl (default: the ones on the PATH)
bin=${1:+$1/}
script=${TMPDIR:-/tmp}/demo-events.$$.txt

step() { printf '\n$ tpctl %s\n' "$*"; "${bin}tpctl" "$@"; echo "(exit status $?)"; }

# Whatever way the demo ends (an interrupt included), the daemons it started end with it.
registry=
service=
cleanup() {
    for pid in $service $registry; do kill "$pid" 2>/dev/null; done
    rm -f "$script"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$script" <<'EVENTS'
# The events tp-service replays once a client listens: a touch, grip data, a mode event, another touch.
after 100 touch 540 1200
after 100 grip 3,1,4,1
after 100 tp 1 1 glove mode on
after 100 touch 600 1300
EVENTS

if ! "${bin}tpctl" list >/dev/null 2>&1; then
    "${bin}servicemanager" &
    registry=$!
    tries=0
    until "${bin}tpctl" list >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -lt 100 ] || { echo "demo: the registry did not start"; exit 1; }
        sleep 0.1
    done
fi
"${bin}tp-service" --script "$script" --wait-callbacks 1 &
service=$!
"${bin}tpctl" --wait version >/dev/null 2>&1 || { echo "demo: tp-service did not register"; exit 1; }

step list
step version
step call hwTsGetChipInfo
step call hwTsSetGloveMode on
step call hwTsSetDozeMode 1 0 0
step call hwTsGetGripData 4
step --json call hwTsSnrTest
step call hwTsSetDozeMode 1
step listen --count 4 --seconds 10
step dump

printf '\n$ kill -TERM tp-service\n'
kill -TERM "$service"
wait "$service"
echo "(exit status $?)"
service=
if [ -n "$registry" ]; then
    kill "$registry" 2>/dev/null
    wait "$registry" 2>/dev/null
    registry=
fi
exit 0

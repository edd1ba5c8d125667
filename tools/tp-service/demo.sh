#!/bin/sh
# The touchscreen tools' demo: the registry, tp-service replaying a short event script, a tpctl session (its
# dump and shell commands among them), and the errors a user meets: a name not registered, a second tp-service, a stopped service, no registry.
# POSIX sh, so the test VM's busybox runs it as well as a host shell. A registry that runs already is used.
#   demo.sh [DIR]   DIR holds servicemanager, tp-service and tpctl (default: the ones on the PATH)
bin=${1:+$1/}
script=${TMPDIR:-/tmp}/demo-events.$$.txt

step() { printf '\n$ tpctl %s\n' "$*"; "${bin}tpctl" "$@"; echo "(exit status $?)"; }
run() {
    printf '\n$ %s\n' "$*"
    tool=$1
    shift
    "${bin}$tool" "$@"
    echo "(exit status $?)"
}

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

step list --long
step version
step call hwTsGetChipInfo
step call hwTsSetGloveMode on
step call hwTsSetDozeMode 1 0 0
step call hwTsGetGripData 4
step --json call hwTsSnrTest
step call hwTsSetDozeMode 1
step listen --count 4 --seconds 10
step dump
step dump -- callbacks nonsense
step shell -- help
printf '\n$ printf '"'"'touch 1 2\\ngrip 5,6\\n'"'"' | tpctl shell -- events\n'
printf 'touch 1 2\ngrip 5,6\n' | "${bin}tpctl" shell -- events
echo "(exit status $?)"
step shell -- tp 1
step shell -- reset
step dump -- modes

step --service no.such/x version
step call hwTsRunCommand inject_touch 1
step --json call hwTsRunCommand inject_touch 1
run tp-service
run servicemanager
printf '\n$ kill -STOP tp-service\n'
kill -STOP "$service"
step list --long
step --timeout 2 call hwTsSnrTest
kill -CONT "$service"
printf '\n$ kill -CONT tp-service\n'
step call hwTsSnrTest

printf '\n$ kill -TERM tp-service\n'
kill -TERM "$service"
wait "$service"
echo "(exit status $?)"
service=
# Only a registry the demo started is the demo's to stop.
if [ -n "$registry" ]; then
    kill "$registry" 2>/dev/null
    wait "$registry" 2>/dev/null
    registry=
    printf '\n$ kill servicemanager\n'
    step list
    run tp-service
fi
exit 0

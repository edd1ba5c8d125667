#!/bin/sh
# Runs the cross-process suite: every line of DIR/LIST (tests.list by default) is "PROGRAM ARGS...", a program of
# DIR/bin, run in order under a per-test timeout with no input; DIR/timeouts.list, where there, gives programs a
# longer one ("PROGRAM SECONDS" a line). POSIX sh, so the guest's busybox and a host shell both run it.
#   suite.sh DIR [PER_TEST_SECONDS [LIST]]
# Prints "xproc: PASS|FAIL ..." per test, then "xproc: N passed, M failed"; exits 0 only if all of them passed.
dir=$1
per_test=${2:-120}
list=${3:-tests.list}
passed=0
failed=0
# Marks the kernel log (where writable, as in the VM), so that a test can tell the suite's lines from older ones.
mark() { [ -w /dev/kmsg ] && echo "xproc: $*" >/dev/kmsg 2>/dev/null; }
mark "suite start"
# Sets limit to the seconds a run of program $1 may take.
limit_of() {
    limit=$per_test
    [ -r "$dir/timeouts.list" ] || return 0
    while read -r name seconds; do
        if [ "$name" = "$1" ] && [ "$seconds" -gt "$limit" ]; then limit=$seconds; fi
    done <"$dir/timeouts.list"
}
while read -r program args; do
    [ -n "$program" ] || continue
    echo "xproc: RUN  $program $args"
    mark "RUN $program $args"
    start=$(date +%s)
    limit_of "$program"
    # KILL, because a test stuck in the driver may not get to handle a gentler signal. The test leads a session
    # of its own, so whatever it left running (a daemon, a forked peer) is killed with it and cannot hold a device
    # or write into the next test's output.
    # shellcheck disable=SC2086 # the arguments are split as listed
    setsid timeout -s KILL "$limit" "$dir/bin/$program" $args </dev/null &
    leader=$!
    wait "$leader"
    rc=$?
    kill -KILL "-$leader" 2>/dev/null
    took=$(($(date +%s) - start))
    if [ "$rc" -eq 0 ]; then
        passed=$((passed + 1))
        echo "xproc: PASS $program $args (${took}s)"
    else
        failed=$((failed + 1))
        why="exit status $rc"
        [ "$took" -ge "$limit" ] && why="killed after the ${limit}s timeout"
        echo "xproc: FAIL $program $args ($why)"
    fi
done <"$dir/$list"
echo "xproc: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]

#!/bin/sh
# The cross-process benchmark (./run bench-xproc): run by the test VM through tools/vm/vm-test.sh --demo=, with the
# programs' directory as its argument. POSIX sh, so the guest's busybox runs it as well as a host shell.
#   xproc_bench.sh [DIR]   DIR holds xproc_bench and servicemanager (default: this script's directory)
# First with the runtime's default thread pool in the receiving client, then with its single pool thread, which
# shows how much of the one-way cost is handing events from one pool thread to the next.
dir=${1:-$(dirname "$0")}
"$dir/xproc_bench" || exit 1
echo
exec "$dir/xproc_bench" --pool-threads=0

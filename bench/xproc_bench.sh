#!/bin/sh
# The cross-process benchmark (./run bench-xproc): run by the test VM through tools/vm/vm-test.sh --demo=, with the
# programs' directory as its argument. POSIX sh, so the guest's busybox runs it as well as a host shell.
#   xproc_bench.sh [DIR]   DIR holds xproc_bench and servicemanager (default: this script's directory)
dir=${1:-$(dirname "$0")}
exec "$dir/xproc_bench"

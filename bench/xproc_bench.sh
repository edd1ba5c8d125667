#!/bin/sh
# The cross-process benchmark (./run bench-xproc): run by the test VM through tools/vm/vm-test.sh --demo=, with the
# programs' directory as its argument, and on the host with BINDER_TRANSPORT=socket for the socket transport alone.
# POSIX sh, so the guest's busybox runs it as well as a host shell.
#   xproc_bench.sh [DIR [ARGS...]]   DIR holds xproc_bench and servicemanager (default: this script's directory);
#                                    ARGS go to xproc_bench
dir=${1:-$(dirname "$0")}
[ $# -gt 0 ] && shift
exec "$dir/xproc_bench" "$@"

#!/usr/bin/env bash
# The cross-process suite (tests/xproc) against the Linux binder driver: natively where the host's binder devices
# are usable, otherwise inside a small qemu VM that boots Debian's stock kernel and loads its binder module; or
# (--sockets) natively over the runtime's Unix-domain sockets, with no driver at all.
# Installs what it needs on a fresh Debian machine, caches the kernel under build-vm/cache/, streams the tests'
# output and ends with "N passed, M failed". Exit status: 0 all passed, 1 a test failed or gave no verdict,
# 2 the harness itself could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh
source tools/vm/vm-lib.sh

OUT=build-vm
VM_CACHE=$OUT/cache
VM_INIT=tools/vm/init
VM_SETUP=tools/tp-binder-setup
VM_NAME=vm-test
JOBS=${JOBS:-$(nproc)}
PER_TEST=${VM_TEST_TIMEOUT:-120}    # seconds for one test, inside the guest or natively
BOOT_ALLOWANCE=${VM_BOOT_TIMEOUT:-120} # seconds for booting and loading the driver, on top of the tests' share
VM_LIMIT=${VM_TIMEOUT:-}               # seconds for the whole VM; by default the two above
DEVICES=(binder hwbinder vndbinder)

die() { vm_die "$@"; }

usage() {
    cat <<EOF
usage: ./run vm-test [--vm | --native | --sockets | --build-only] [--kvm]
  (default)  run natively if /dev/{binder,hwbinder,vndbinder} are usable here, else in the VM
  --vm       always boot the VM
  --native   run on this host's driver, or fail if it is not usable
  --sockets  run natively over sockets (the runs of sockets.list); run by root, as the ordinary user nobody,
             then only the tests that need root (sockets-root.list) again as root
  --build-only  only build the suite's programs, in $OUT/xproc/bin
  --kvm      boot with KVM instead of TCG (only where KVM is known to boot this kernel)
Other programs run in the VM with tools/vm/tp-vm-run.
Environment: VM_TEST_TIMEOUT (per test, default 120 s; a program that tests/xproc/CMakeLists.txt gives longer
with xproc_timeout keeps its time where that is longer), VM_BOOT_TIMEOUT (default 120 s), VM_TIMEOUT (the
whole VM, default VM_BOOT_TIMEOUT plus each test's share), VM_CPUS (2), VM_MEMORY (512 MiB), VM_KERNEL_PACKAGE
(a linux-image-*-amd64 package), JOBS, TP_WERROR=1.
EOF
}

# ---- The suite ----

build_suite() {
    need_packages cmake make g++ libc6-dev linux-libc-dev binutils libgtest-dev nlohmann-json3-dev
    local werror=OFF
    [ "${TP_WERROR:-0}" = 1 ] && werror=ON
    say "building the cross-process programs (tests/xproc, static) in $OUT/xproc"
    cmake -S tests/xproc -B "$OUT/xproc" -DTP_WERROR="$werror" >/dev/null
    cmake --build "$OUT/xproc" -j "$JOBS"
    mapfile -t PROGRAMS <"$OUT/xproc/programs.list"
    for p in "${PROGRAMS[@]}"; do
        [ -x "$OUT/xproc/bin/$p" ] || die "the build made no $OUT/xproc/bin/$p"
        is_static "$OUT/xproc/bin/$p" || die "$p is linked dynamically; the guest has no shared libraries"
    done
    TEST_COUNT=$(grep -c . "$OUT/xproc/tests.list" || true)
    [ "$TEST_COUNT" -gt 0 ] || die "tests/xproc lists no test"
}

# Prints the results seen in LOG and exits: VERDICT is 0 when the runner reported success, NOTE why not.
finish() {
    local log=$1 verdict=$2 note=${3:-}
    local passed failed missing
    passed=$(grep -c '^xproc: PASS ' "$log" || true)
    failed=$(grep -c '^xproc: FAIL ' "$log" || true)
    missing=$((TEST_COUNT - passed - failed))
    [ -n "$note" ] && echo "vm-test: $note"
    if [ "$missing" -gt 0 ]; then
        echo "vm-test: $missing of $TEST_COUNT tests gave no result; counted as failed"
        failed=$((failed + missing))
    fi
    if [ "$verdict" -eq 0 ] && [ "$failed" -eq 0 ] && [ "$passed" -ne "$TEST_COUNT" ]; then
        echo "vm-test: the runner passed, yet $passed tests reported for $TEST_COUNT listed"
        failed=1
    fi
    echo "vm-test: took ${SECONDS}s; output in $log"
    echo "$passed passed, $failed failed"
    [ "$verdict" -eq 0 ] && [ "$failed" -eq 0 ] && exit 0
    exit 1
}

# ---- Natively ----

native_usable() {
    for d in "${DEVICES[@]}"; do [ -c "/dev/$d" ] && [ -r "/dev/$d" ] && [ -w "/dev/$d" ] || return 1; done
}

run_native() {
    build_suite
    say "running $TEST_COUNT tests on this host's binder driver"
    local log=$OUT/native.log rc=0
    sh tools/vm/suite.sh "$OUT/xproc" "$PER_TEST" 2>&1 | tee "$log" || rc=$?
    finish "$log" "$rc"
}

# ---- Natively over sockets ----

# Runs the runs of LIST over sockets as the calling user, or with "nobody" as that user, with a registry socket of
# their own.
run_sockets_as() {
    local who=$1 list=$2 dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/xproc-sockets.XXXXXX")
    chmod 755 "$dir"
    local prefix=()
    if [ "$who" = nobody ]; then
        chown nobody "$dir"
        prefix=(as_nobody)
    fi
    "${prefix[@]}" env BINDER_TRANSPORT=socket BINDER_SOCKET="$dir/servicemanager" \
        sh tools/vm/suite.sh "$OUT/xproc" "$PER_TEST" "$list"
    local rc=$?
    rm -rf "$dir"
    return $rc
}

# Root runs only what needs root: everything else runs as nobody, where a test that signals or removes what it
# does not own cannot reach the rest of the machine.
run_sockets() {
    build_suite
    local all root log=$OUT/sockets.log rc=0
    all=$(grep -c . "$OUT/xproc/sockets.list" || true)
    root=$(grep -c . "$OUT/xproc/sockets-root.list" || true)
    # The ordinary user must reach the suite's programs: an unreadable tree is said, and root runs them all.
    if nobody_reaches "$OUT/xproc/bin/tpctl"; then
        TEST_COUNT=$((all + root))
        say "running $all tests natively over sockets as the ordinary user nobody"
        run_sockets_as nobody sockets.list 2>&1 | tee "$log" || rc=$?
        if [ "$root" -gt 0 ]; then
            say "running the $root runs of the tests that need root as root"
            run_sockets_as self sockets-root.list 2>&1 | tee -a "$log" || rc=$?
        fi
    else
        [ "$(id -u)" = 0 ] && say "nobody cannot reach $OUT/xproc/bin: every run is made as root"
        TEST_COUNT=$all
        say "running $all tests natively over sockets as $(id -un)"
        run_sockets_as self sockets.list 2>&1 | tee "$log" || rc=$?
    fi
    finish "$log" "$rc"
}

# ---- In the VM ----

make_initramfs() {
    local root=$OUT/initramfs
    say "making $OUT/initrd.gz: busybox, binder_linux.ko, /init and ${#PROGRAMS[@]} programs"
    vm_root "$root"
    mkdir -p "$root/xproc/bin"
    cp tools/vm/suite.sh "$OUT/xproc/tests.list" "$OUT/xproc/timeouts.list" "$root/xproc/"
    # Without their debug sections: the guest unpacks the initramfs into its memory (512 MiB by default), and the
    # static programs' debug information is most of their size.
    for p in "${PROGRAMS[@]}"; do strip --strip-debug -o "$root/xproc/bin/$p" "$OUT/xproc/bin/$p"; done
    vm_pack "$root" "$OUT/initrd.gz"
}

# The seconds the runs of tests.list may take past PER_TEST each, where timeouts.list gives their program longer.
extra_seconds() {
    local extra=0 program name seconds
    while read -r program _; do
        while read -r name seconds; do
            if [ "$name" = "$program" ] && [ "$seconds" -gt "$PER_TEST" ]; then
                extra=$((extra + seconds - PER_TEST))
            fi
        done <"$OUT/xproc/timeouts.list"
    done <"$OUT/xproc/tests.list"
    echo "$extra"
}

run_vm() {
    need_packages qemu-system-x86 busybox-static cpio gzip
    build_suite
    fetch_kernel
    make_initramfs
    # Every test's own timeout fits inside the VM's, so a stuck test is reported as such, not as a lost VM.
    local limit=${VM_LIMIT:-$((BOOT_ALLOWANCE + TEST_COUNT * (PER_TEST + 5) + $(extra_seconds)))}
    local log=$OUT/guest.log rc=0
    say "booting the VM ($([ "$VM_KVM" = 1 ] && echo KVM || echo TCG), ${VM_CPUS:-2} CPUs, at most ${limit}s) to run $TEST_COUNT tests"
    vm_boot "$OUT/initrd.gz" "$limit" "$OUT/console.log" "xproc_timeout=$PER_TEST" | tee "$log" || rc=${PIPESTATUS[0]}
    # isa-debug-exit turns the guest's byte v into the exit status (v << 1) | 1.
    case "$rc" in
        1) finish "$log" 0 ;;
        3) finish "$log" 1 ;;
        5) finish "$log" 1 "the guest could not set up the binder driver (kernel log: $OUT/console.log)" ;;
        124 | 137) finish "$log" 1 "the VM gave no verdict within ${limit}s and was stopped (kernel log: $OUT/console.log)" ;;
        0) finish "$log" 1 "the guest stopped without a verdict: a kernel panic or init ended (kernel log: $OUT/console.log)" ;;
        *) finish "$log" 1 "qemu failed with exit status $rc" ;;
    esac
}

for value in "$PER_TEST" "$BOOT_ALLOWANCE" "${VM_LIMIT:-1}" "${VM_CPUS:-2}" "${VM_MEMORY:-512}"; do
    [[ "$value" =~ ^[1-9][0-9]*$ ]] || die "timeouts, VM_CPUS and VM_MEMORY take positive whole numbers, not '$value'"
done

MODE=auto
VM_KVM=0
for arg in "$@"; do
    case "$arg" in
        --vm) MODE=vm ;;
        --native) MODE=native ;;
        --sockets) MODE=sockets ;;
        --build-only) MODE=build ;;
        --kvm) VM_KVM=1 ;;
        -h | --help)
            usage
            exit 0
            ;;
        *)
            usage >&2
            exit 2
            ;;
    esac
done

case "$MODE" in
    build) build_suite ;;
    native)
        native_usable || die "/dev/{binder,hwbinder,vndbinder} are not all usable here (see docs/vm-and-driver.md)"
        run_native
        ;;
    vm) run_vm ;;
    sockets) run_sockets ;;
    auto)
        if native_usable; then
            run_native
        else
            say "this host has no usable /dev/binder: running in a VM"
            run_vm
        fi
        ;;
esac

#!/usr/bin/env bash
# The cross-process suite (tests/xproc) against the Linux binder driver: natively where the host's binder devices
# are usable, otherwise inside a small qemu VM that boots Debian's stock kernel and loads its binder module.
# Installs what it needs on a fresh Debian machine, caches the kernel under build-vm/cache/, streams the tests'
# output and ends with "N passed, M failed". Exit status: 0 all passed, 1 a test failed or gave no verdict,
# 2 the harness itself could not run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib.sh

OUT=build-vm
CACHE=$OUT/cache
JOBS=${JOBS:-$(nproc)}
PER_TEST=${VM_TEST_TIMEOUT:-120}    # seconds for one test, inside the guest or natively
BOOT_ALLOWANCE=${VM_BOOT_TIMEOUT:-120} # seconds for booting and loading the driver, on top of the tests' share
VM_LIMIT=${VM_TIMEOUT:-}               # seconds for the whole VM; by default the two above
DEVICES=(binder hwbinder vndbinder)
KERNEL_CHECKED=linux-image-6.1.0-59-amd64 # the kernel the driver's behaviour was checked on

die() {
    printf 'vm-test: %s\n' "$*" >&2
    exit 2
}

usage() {
    cat <<EOF
usage: ./run vm-test [--vm | --native] [--kvm] [--demo=FILE]
  (default)  run natively if /dev/{binder,hwbinder,vndbinder} are usable here, else in the VM
  --vm       always boot the VM
  --native   run on this host's driver, or fail if it is not usable
  --kvm      boot with KVM instead of TCG (only where KVM is known to boot this kernel)
  --demo=FILE  boot the VM and run FILE (a sh script given the programs' directory) instead of the suite
Environment: VM_TEST_TIMEOUT (per test, default 120 s), VM_BOOT_TIMEOUT (default 120 s), VM_TIMEOUT (the
whole VM, default VM_BOOT_TIMEOUT plus each test's share), VM_CPUS (2), VM_MEMORY (512 MiB), VM_KERNEL_PACKAGE
(a linux-image-*-amd64 package), JOBS, TP_WERROR=1.
EOF
}

is_static() { ! readelf -l "$1" 2>/dev/null | grep -q 'program interpreter'; }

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

# ---- In the VM ----

kernel_package() {
    if [ -n "${VM_KERNEL_PACKAGE:-}" ]; then
        echo "$VM_KERNEL_PACKAGE"
        return
    fi
    local dep
    dep=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }')
    echo "${dep:-$KERNEL_CHECKED}"
}

complete_kernel() { [ -f "$1/vmlinuz" ] && [ -f "$1/binder_linux.ko" ]; }

download() { (cd "$2" && apt-get download -q "$1") >"$2/download.log" 2>&1; }

# Leaves KERNEL_DIR holding vmlinuz and binder_linux.ko of one kernel package, fetched once and then reused.
fetch_kernel() {
    local pkg work=$CACHE/fetch
    pkg=$(kernel_package)
    KERNEL_DIR=$CACHE/$pkg
    if complete_kernel "$KERNEL_DIR"; then
        say "kernel: $pkg (cached in $KERNEL_DIR)"
        return
    fi
    say "kernel: fetching $pkg with apt-get download into $CACHE"
    rm -rf "$work"
    mkdir -p "$work/root"
    if ! download "$pkg" "$work"; then
        # The package lists may be missing or name a version the mirror has dropped: refresh and ask again.
        as_root apt-get update -qq || true
        pkg=$(kernel_package)
        KERNEL_DIR=$CACHE/$pkg
        complete_kernel "$KERNEL_DIR" && return
        if ! download "$pkg" "$work"; then
            for dir in "$CACHE"/linux-image-*; do
                complete_kernel "$dir" || continue
                say "kernel: $pkg cannot be fetched; using the cached ${dir##*/}"
                KERNEL_DIR=$dir
                return
            done
            die "apt-get download $pkg failed: $(tail -n 3 "$work/download.log")"
        fi
    fi
    rm -rf "$KERNEL_DIR.partial"
    mkdir -p "$KERNEL_DIR.partial"
    dpkg-deb -x "$work"/*.deb "$work/root"
    local vmlinuz module
    vmlinuz=$(find "$work/root/boot" -name 'vmlinuz-*' | head -n 1)
    module=$(find "$work/root" -name 'binder_linux.ko*' | head -n 1)
    [ -n "$vmlinuz" ] || die "$pkg holds no boot/vmlinuz-*"
    [ -n "$module" ] || die "$pkg holds no binder_linux.ko (is the driver built in or missing?)"
    cp "$vmlinuz" "$KERNEL_DIR.partial/vmlinuz"
    case "$module" in
        *.ko) cp "$module" "$KERNEL_DIR.partial/binder_linux.ko" ;;
        *.ko.xz) need_packages xz-utils && xz -dc "$module" >"$KERNEL_DIR.partial/binder_linux.ko" ;;
        *.ko.zst) need_packages zstd && zstd -qdc "$module" >"$KERNEL_DIR.partial/binder_linux.ko" ;;
        *.ko.gz) gzip -dc "$module" >"$KERNEL_DIR.partial/binder_linux.ko" ;;
        *) die "unknown module format: $module" ;;
    esac
    # Renamed only when complete, so an interrupted fetch is never taken for a cached one.
    rm -rf "$KERNEL_DIR"
    mv "$KERNEL_DIR.partial" "$KERNEL_DIR"
    rm -rf "$work"
}

make_initramfs() {
    local busybox=/bin/busybox root=$OUT/initramfs
    is_static "$busybox" || die "$busybox is not static (package busybox-static)"
    say "making $OUT/initrd.gz: busybox, binder_linux.ko, /init and ${#PROGRAMS[@]} programs"
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/lib" "$root/tmp" "$root/xproc/bin"
    cp "$busybox" "$root/bin/busybox"
    cp "$KERNEL_DIR/binder_linux.ko" "$root/lib/"
    install -m 755 tools/vm/init "$root/init"
    cp tools/vm/suite.sh "$OUT/xproc/tests.list" "$root/xproc/"
    for p in "${PROGRAMS[@]}"; do cp "$OUT/xproc/bin/$p" "$root/xproc/bin/"; done
    (cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) | gzip -1 >"$OUT/initrd.gz"
}

run_vm() {
    need_packages qemu-system-x86 busybox-static cpio gzip
    build_suite
    fetch_kernel
    make_initramfs
    local accel=(-accel tcg) how=TCG
    if [ "$USE_KVM" = 1 ]; then
        [ -w /dev/kvm ] || die "--kvm needs a writable /dev/kvm"
        accel=(-accel kvm -cpu host)
        how=KVM
    fi
    # Every test's own timeout fits inside the VM's, so a stuck test is reported as such, not as a lost VM.
    local limit=${VM_LIMIT:-$((BOOT_ALLOWANCE + TEST_COUNT * (PER_TEST + 5)))}
    local log=$OUT/guest.log rc=0
    say "booting the VM ($how, ${VM_CPUS:-2} CPUs, at most ${limit}s) to run $TEST_COUNT tests"
    # The firmware's terminal resets and carriage returns are dropped, so the host's terminal keeps its scrollback.
    timeout -k 10 "$limit" qemu-system-x86_64 "${accel[@]}" -m "${VM_MEMORY:-512}" -smp "${VM_CPUS:-2}" \
        -nographic -no-reboot -nic none -kernel "$KERNEL_DIR/vmlinuz" -initrd "$OUT/initrd.gz" \
        -append "console=ttyS0 panic=-1 quiet xproc_timeout=$PER_TEST" \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null 2>&1 |
        sed -u -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\x1bc//g' -e 's/\r$//' -e 's/\r/\n/g' | tee "$log" || rc=${PIPESTATUS[0]}
    # isa-debug-exit turns the guest's byte v into the exit status (v << 1) | 1.
    case "$rc" in
        1) finish "$log" 0 ;;
        3) finish "$log" 1 ;;
        5) finish "$log" 1 "the guest could not set up the binder driver" ;;
        124 | 137) finish "$log" 1 "the VM gave no verdict within ${limit}s and was stopped" ;;
        0) finish "$log" 1 "the guest stopped without a verdict (a kernel panic or init ended)" ;;
        *) finish "$log" 1 "qemu failed with exit status $rc" ;;
    esac
}

for value in "$PER_TEST" "$BOOT_ALLOWANCE" "${VM_LIMIT:-1}" "${VM_CPUS:-2}" "${VM_MEMORY:-512}"; do
    [[ "$value" =~ ^[1-9][0-9]*$ ]] || die "timeouts, VM_CPUS and VM_MEMORY take positive whole numbers, not '$value'"
done

MODE=auto
USE_KVM=0
DEMO=
for arg in "$@"; do
    case "$arg" in
        --demo=*) DEMO=${arg#--demo=} MODE=vm ;;
        --vm) MODE=vm ;;
        --native) MODE=native ;;
        --kvm) USE_KVM=1 ;;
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

# --demo=FILE: the guest runs FILE, a POSIX sh script given the programs' directory, instead of the suite.
if [ -n "$DEMO" ]; then
    [ -f "$DEMO" ] || die "--demo: no file $DEMO"
    eval "suite_$(declare -f make_initramfs)"
    make_initramfs() {
        suite_make_initramfs
        say "the guest runs $DEMO instead of the suite"
        install -m 755 "$DEMO" "$OUT/initramfs/xproc/bin/demo"
        echo "demo /xproc/bin" >"$OUT/initramfs/xproc/tests.list"
        TEST_COUNT=1
        (cd "$OUT/initramfs" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) | gzip -1 >"$OUT/initrd.gz"
    }
fi

case "$MODE" in
    native)
        native_usable || die "/dev/{binder,hwbinder,vndbinder} are not all usable here (see README.md)"
        run_native
        ;;
    vm) run_vm ;;
    auto)
        if native_usable; then
            run_native
        else
            say "this host has no usable /dev/binder: running in a VM"
            run_vm
        fi
        ;;
esac

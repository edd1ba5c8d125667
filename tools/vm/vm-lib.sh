# The test VM, shared by tools/vm/vm-test.sh (the cross-process suite) and tp-vm-run (a user's programs): Debian's
# stock kernel with its binder module, fetched once into a cache; an initramfs of static busybox, the module and
# /init; a qemu boot under TCG whose second serial port carries the guest programs' output to standard output.
# Sourced after lib.sh. The caller sets VM_CACHE (where kernels are kept), VM_INIT (the /init script) and VM_SETUP
# (tp-binder-setup, which /init runs to load the driver).

KERNEL_CHECKED=linux-image-6.1.0-59-amd64 # the kernel the driver's behaviour was checked on

vm_die() {
    printf '%s: %s\n' "${VM_NAME:-vm}" "$*" >&2
    exit "${VM_DIE_STATUS:-2}"
}

is_static() { ! LC_ALL=C ldd "$1" 2>/dev/null | grep -q '=>\|ld-linux'; }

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
    local pkg work=$VM_CACHE/fetch
    pkg=$(kernel_package)
    KERNEL_DIR=$VM_CACHE/$pkg
    if complete_kernel "$KERNEL_DIR"; then
        say "kernel: $pkg (cached in $KERNEL_DIR)" >&2
        return
    fi
    say "kernel: fetching $pkg with apt-get download into $VM_CACHE" >&2
    rm -rf "$work"
    mkdir -p "$work/root"
    if ! download "$pkg" "$work"; then
        # The package lists may be missing or name a version the mirror has dropped: refresh and ask again.
        as_root apt-get update -qq || true
        pkg=$(kernel_package)
        KERNEL_DIR=$VM_CACHE/$pkg
        complete_kernel "$KERNEL_DIR" && return
        if ! download "$pkg" "$work"; then
            for dir in "$VM_CACHE"/linux-image-*; do
                complete_kernel "$dir" || continue
                say "kernel: $pkg cannot be fetched; using the cached ${dir##*/}" >&2
                KERNEL_DIR=$dir
                return
            done
            vm_die "apt-get download $pkg failed: $(tail -n 3 "$work/download.log")"
        fi
    fi
    rm -rf "$KERNEL_DIR.partial"
    mkdir -p "$KERNEL_DIR.partial"
    dpkg-deb -x "$work"/*.deb "$work/root"
    local vmlinuz module
    vmlinuz=$(find "$work/root/boot" -name 'vmlinuz-*' | head -n 1)
    module=$(find "$work/root" -name 'binder_linux.ko*' | head -n 1)
    [ -n "$vmlinuz" ] || vm_die "$pkg holds no boot/vmlinuz-*"
    [ -n "$module" ] || vm_die "$pkg holds no binder_linux.ko (is the driver built in or missing?)"
    cp "$vmlinuz" "$KERNEL_DIR.partial/vmlinuz"
    case "$module" in
        *.ko) cp "$module" "$KERNEL_DIR.partial/binder_linux.ko" ;;
        *.ko.xz) need_packages xz-utils && xz -dc "$module" >"$KERNEL_DIR.partial/binder_linux.ko" ;;
        *.ko.zst) need_packages zstd && zstd -qdc "$module" >"$KERNEL_DIR.partial/binder_linux.ko" ;;
        *.ko.gz) gzip -dc "$module" >"$KERNEL_DIR.partial/binder_linux.ko" ;;
        *) vm_die "unknown module format: $module" ;;
    esac
    # Renamed only when complete, so an interrupted fetch is never taken for a cached one.
    rm -rf "$KERNEL_DIR"
    mv "$KERNEL_DIR.partial" "$KERNEL_DIR"
    rm -rf "$work"
}

# A new guest root in ROOT: busybox with its applets at their usual places, the module, tp-binder-setup and /init.
vm_root() {
    local root=$1 busybox=/bin/busybox applet
    is_static "$busybox" || vm_die "$busybox is not static (package busybox-static)"
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/dev" "$root/proc" "$root/sys" \
        "$root/lib" "$root/tmp" "$root/root" "$root/run" "$root/etc"
    echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
    echo "root:x:0:" >"$root/etc/group"
    cp "$busybox" "$root/bin/busybox"
    for applet in $("$busybox" --list-full); do
        [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
    done
    cp "$KERNEL_DIR/binder_linux.ko" "$root/lib/"
    install -m 755 "$VM_INIT" "$root/init"
    install -m 755 "$VM_SETUP" "$root/sbin/tp-binder-setup"
}

# Copies FILE into ROOT at the same absolute path (DEST, when given); for a dynamically linked program also its
# ELF interpreter and every shared library it loads, found as ldd finds them, each at its own path. Appends the
# libraries' directories to VM_LIBRARY_DIRS.
vm_copy() {
    local root=$1 file=$2 dest=${3:-$2} line lib
    mkdir -p "$root/$(dirname "$dest")"
    cp -L "$file" "$root/$dest"
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || return 0
    is_static "$file" && return 0
    while read -r line; do
        case "$line" in
            *"not found"*) vm_die "$file needs ${line%% =>*}, which ldd does not find" ;;
            *"=> /"*) lib=${line#*=> } lib=${lib%% (*} ;;
            /*) lib=${line%% (*} ;;
            *) continue ;;
        esac
        [ -e "$root/$lib" ] && continue
        mkdir -p "$root/$(dirname "$lib")"
        cp -L "$lib" "$root/$lib"
        case ":${VM_LIBRARY_DIRS:-}:" in
            *":$(dirname "$lib"):"*) ;;
            *) VM_LIBRARY_DIRS=${VM_LIBRARY_DIRS:+$VM_LIBRARY_DIRS:}$(dirname "$lib") ;;
        esac
    done < <(LC_ALL=C ldd "$file" 2>/dev/null)
}

vm_pack() { (cd "$1" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) | gzip -1 >"$2"; }

# Boots KERNEL_DIR/vmlinuz with INITRD for at most LIMIT seconds, the kernel's console written to CONSOLE and the
# guest's second serial port (/dev/ttyS1) to standard output; APPEND is added to the kernel's command line.
# Returns qemu's exit status: (v << 1) | 1 for the byte v the guest wrote to isa-debug-exit, 124 or 137 on timeout.
vm_boot() {
    local initrd=$1 limit=$2 console=$3 append=$4
    local accel=(-accel tcg)
    if [ "${VM_KVM:-0}" = 1 ]; then
        [ -w /dev/kvm ] || vm_die "--kvm needs a writable /dev/kvm"
        accel=(-accel kvm -cpu host)
    fi
    local rc=0
    timeout -k 10 "$limit" qemu-system-x86_64 "${accel[@]}" -m "${VM_MEMORY:-512}" -smp "${VM_CPUS:-2}" \
        -nodefaults -display none -no-reboot -kernel "$KERNEL_DIR/vmlinuz" -initrd "$initrd" \
        -serial "file:$console" -serial stdio \
        -append "console=ttyS0 panic=-1 quiet $append" \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null || rc=$?
    return "$rc"
}

#!/bin/sh
# tp-binder-setup in the test VM, booted without the driver (tp-vm-run --no-driver): it loads the module, gives the
# devices to a group whose members then reach the registry while others cannot, refuses a second set-up and a
# caller who is not root, and --undo gives the devices back to root. POSIX sh, for the VM's busybox.
set -u
failed=0
check() {
    if [ "$1" = "$2" ]; then echo "ok: $3"; else echo "FAIL: $3: got '$1', want '$2'"; failed=1; fi
}
echo "tpuser:x:1000:1000::/tmp:/bin/sh" >>/etc/passwd
echo "outsider:x:1001:1001::/tmp:/bin/sh" >>/etc/passwd
printf 'tpusers:x:1000:tpuser\noutsiders:x:1001:\n' >>/etc/group
as() { su -s /bin/sh "$1" -c "$2" >/dev/null 2>&1; echo $?; }
tpctl=$(command -v tpctl)

check "$([ -e /dev/binder ] && echo there || echo absent)" absent "no driver before the set-up"
check "$(as tpuser 'tp-binder-setup --group tpusers')" 1 "refused to a user who is not root"
tp-binder-setup --group tpusers --module /lib/binder_linux.ko
check $? 0 "set-up"
for device in binder hwbinder vndbinder; do
    check "$(stat -L -c '%G %a' /dev/$device)" "tpusers 660" "/dev/$device given to the group"
done
check "$(tp-binder-setup --group tpusers >/dev/null 2>&1; echo $?)" 1 "a second set-up refused"

mkfifo /tmp/ready
servicemanager --ready-fd=3 3>/tmp/ready &
registry=$!
check "$(head -c 1 /tmp/ready)" r "the registry started"
check "$(as tpuser "$tpctl list")" 0 "a member of the group reaches the registry"
check "$(as outsider "$tpctl list")" 7 "another user does not (7: no usable device)"
kill "$registry"
wait "$registry" 2>/dev/null

tp-binder-setup --undo
check $? 0 "undo"
check "$(stat -L -c '%U %G %a' /dev/binder)" "root root 600" "/dev/binder back to root"
check "$(as tpuser "$tpctl list")" 7 "the group's member no longer reaches the device"
check "$(tp-binder-setup --undo >/dev/null 2>&1; echo $?)" 1 "nothing left to undo"
[ "$failed" = 0 ] && echo "binder setup: all checks passed"
exit "$failed"

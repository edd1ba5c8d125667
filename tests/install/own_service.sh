#!/usr/bin/env bash
# Runs a section of a document (FILE, README.md by default; SECTION, "Write your own service" by default) as a new
# user would: its sh blocks in order, in one shell, with the files it shows written where it writes them, from the
# source tree with the project built in BUILD_DIR. Only a few things change: /opt/tp and ~/my-touchscreen become
# directories below SCRATCH, "build" in the install command is BUILD_DIR, and the session has an XDG_RUNTIME_DIR
# of its own and no BINDER_* settings, as a new user's login has. Each text block's lines must appear in the
# output; what the session leaves running in the background is stopped at its end. The session is kept in
# SCRATCH/session.log. A section that goes on from another one says so on its first line,
# `<!-- session after: FILE, SECTION -->`, and that one runs first, in the same shell.
#   tests/install/own_service.sh BUILD_DIR SCRATCH [SECTION [FILE]]
# FILE is relative to the source tree (docs/fuzzing.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
rm -rf "$2"
mkdir -p "$2"
scratch=$(cd "$2" && pwd)

section=${3:-Write your own service}
file=${4:-README.md}

# Appends the sh blocks of FILE's SECTION to the session, after those of the section it goes on from.
session() {
    local file=$1 section=$2 after
    [ -f "$root/$file" ] || { echo "own service: no document $file in $root" >&2; exit 1; }
    after=$(awk -v section="## $section" '
        /^## / { inside = ($0 == section); first = inside; next }
        inside && first && /^<!-- session after: .* -->$/ { sub(/^<!-- session after: /, ""); sub(/ -->$/, ""); print }
        inside && NF { first = 0 }
    ' "$root/$file")
    [ -z "$after" ] || session "${after%%, *}" "${after#*, }"
    local before
    before=$(wc -l <"$scratch/session.sh")
    awk -v prefix="$scratch/prefix" -v home="$scratch/my-touchscreen" -v build="$build" -v section="## $section" '
        /^## / { inside = ($0 == section); next }
        !inside { next }
        /^<!-- file: .* -->$/ { file = $3; next }
        /^```/ && !block {
            block = 1
            kind = substr($0, 4)
            if (file != "") print "cat >" file " <<'\''TP_README_FILE'\''"
            next
        }
        /^```$/ && block {
            block = 0
            if (file != "") print "TP_README_FILE"
            file = ""
            next
        }
        block && file != "" { print; next }
        block && kind == "sh" {
            gsub("/opt/tp", prefix)
            gsub("~/my-touchscreen", home)
            sub("^cmake --install build ", "cmake --install " build " ")
            print
            next
        }
        block && kind == "text" { print >> "'"$scratch/expected"'" }
    ' "$root/$file" >>"$scratch/session.sh"
    [ "$(wc -l <"$scratch/session.sh")" -gt "$before" ] ||
        { echo "own service: $file has no section '$section' with sh blocks" >&2; exit 1; }
}

# (the trap keeps the session's own exit status: set -e would otherwise end it with kill's)
echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT' >"$scratch/session.sh"
: >"$scratch/expected"
session "$file" "$section"

cd "$root"
export TP_VM_CACHE=${TP_VM_CACHE:-$root/build-vm/cache}
mkdir -m 0700 "$scratch/runtime"
rc=0
PS4='$ ' env -u BINDER_SOCKET -u BINDER_TRANSPORT -u BINDER_DEVICE XDG_RUNTIME_DIR="$scratch/runtime" \
    bash -e -x "$scratch/session.sh" >"$scratch/session.log" 2>&1 || rc=$?
cat "$scratch/session.log"
[ "$rc" -eq 0 ] || { echo "own service: the session failed with exit status $rc" >&2; exit 1; }
while IFS= read -r line; do
    grep -qxF -- "$line" "$scratch/session.log" || { echo "own service: no line '$line' in the output" >&2; exit 1; }
done <"$scratch/expected"
echo "own service: the session of $file ran as written"

#!/usr/bin/env bash
# Runs a section of the README ("Write your own service" by default) as a new user would: its sh blocks in order,
# in one shell, with the files it shows written where it writes them, from the source tree with the project built
# in BUILD_DIR. Only three things change: /opt/tp and ~/my-touchscreen become directories below SCRATCH, and
# "build" in the install command is BUILD_DIR. Each text block's lines must appear in the output; what the
# session leaves running in the background is stopped at its end. The session is kept in SCRATCH/session.log.
# FILE (default README.md, relative to the source tree) is where the section is.
#   tests/install/own_service.sh BUILD_DIR SCRATCH [SECTION] [FILE]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
rm -rf "$2"
mkdir -p "$2"
scratch=$(cd "$2" && pwd)

section=${3:-Write your own service}
file=${4:-README.md}
# (the trap keeps the session's own exit status: set -e would otherwise end it with kill's)
echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT' >"$scratch/session.sh"
awk -v prefix="$scratch/prefix" -v home="$scratch/my-touchscreen" -v build="$build" -v section="## $section" '
    /^## / { inside = ($0 == section); next }
    !inside { next }
    /^<!-- file: .* -->$/ { file = $3; next }
    /^```/ && !block {
        block = 1
        kind = substr($0, 4)
        if (file != "") print "cat >" file " <<'\''TP_README_FILE'\''"
        else if (kind == "text") print "# expected:" > "/dev/stderr"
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
    block && kind == "text" { print > "'"$scratch/expected"'" }
' "$root/$file" >>"$scratch/session.sh" 2>/dev/null
[ "$(wc -l <"$scratch/session.sh")" -gt 1 ] || { echo "own service: $file has no section '$section'" >&2; exit 1; }

cd "$root"
export TP_VM_CACHE=${TP_VM_CACHE:-$root/build-vm/cache}
rc=0
PS4='$ ' bash -e -x "$scratch/session.sh" >"$scratch/session.log" 2>&1 || rc=$?
cat "$scratch/session.log"
[ "$rc" -eq 0 ] || { echo "own service: the session failed with exit status $rc" >&2; exit 1; }
while IFS= read -r line; do
    grep -qxF -- "$line" "$scratch/session.log" || { echo "own service: no line '$line' in the output" >&2; exit 1; }
done <"$scratch/expected"
echo "own service: the session of $file ran as written"

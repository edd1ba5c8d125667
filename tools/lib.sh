# Shell helpers shared by ./run and the scripts under tools/; sourced from the repository's root.

say() { printf '==> %s\n' "$*"; }

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing.
need_packages() {
    local missing=()
    for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return 0
    say "installing ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Runs a command as the ordinary user nobody (only root may).
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }

# Whether root can run PATH's programs as nobody: false for anyone else, or where nobody cannot reach the tree.
nobody_reaches() { [ "$(id -u)" = 0 ] && as_nobody test -x "$1"; }

# Links BUILD's servicemanager, tp-service and tpctl into BUILD/demo-bin, the directory tools/tp-service/demo.sh
# takes, and prints that directory.
tool_links() {
    local root
    root=$(pwd)/$1
    mkdir -p "$root/demo-bin"
    ln -sf "$root/platform/servicemanager" "$root/tools/tp-service" "$root/tools/tpctl" "$root/demo-bin/"
    echo "$root/demo-bin"
}

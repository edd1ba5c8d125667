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

# clang, and the sanitizer runtimes each -fsanitize= list given needs (default libFuzzer's with ASan and UBSan),
# which Debian ships apart from the compiler; llvm for symbolized reports.
need_clang() {
    need_packages clang llvm
    local probe flags ok=1
    probe=$(mktemp -d)
    printf '#include <cstdint>\n#include <cstddef>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\nint main() { return 0; }\n' \
        >"$probe/probe.cpp"
    for flags in "${@:-fuzzer,address,undefined}"; do
        # libFuzzer brings its own main.
        local source=$probe/probe.cpp
        [[ "$flags" == *fuzzer* ]] && { sed '$d' "$probe/probe.cpp" >"$probe/fuzzer.cpp"; source=$probe/fuzzer.cpp; }
        clang++ -fsanitize="$flags" "$source" -o "$probe/probe" 2>/dev/null || ok=0
    done
    if [ "$ok" = 0 ]; then
        local major
        major=$(clang++ -dumpversion | cut -d. -f1)
        need_packages "libclang-rt-$major-dev" || need_packages "libclang-common-$major-dev"
    fi
    rm -rf "$probe"
}

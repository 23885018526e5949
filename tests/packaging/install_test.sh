#!/usr/bin/env bash
# Installs the Debian packages on this machine with apt, uses them as a user would (a sink in the
# default pipe directory with no set-up beyond the install, as root and as a member of the
# group kvnet; a notification to it; the manual page; a consumer built with pkg-config and with
# CMake against /usr), then purges them and checks that nothing of theirs is left.
# Only as root and with KVNET_TEST_INSTALL_PACKAGES=1; otherwise it is skipped (exit 77).
# Usage: install_test.sh DEBS_DIR WORK_DIR CONSUMER_SRC CXX GENERATOR VERSION
set -uo pipefail

debs=$1 work=$2 consumer_src=$3 cxx=$4 generator=$5 version=$6
soname=${version%%.*}
packages=(libkvnet-common "libkvsupt$soname" "libkvnet$soname" libkvnet-dev kvnet-tools)
pipe_dir=/opt/kova/quillbox/var/lib/tarvelline/shrsvc
group=kvnet
# Every wait of this test is bounded by this many seconds.
bound=30

skip() {
    echo "the packages are not installed: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

[ "${KVNET_TEST_INSTALL_PACKAGES:-}" = 1 ] ||
    skip "set KVNET_TEST_INSTALL_PACKAGES=1 to let this test install and purge them on this machine"
[ "$(id -u)" = 0 ] || skip "installing needs root"
command -v apt-get >/dev/null || skip "apt-get is not installed"

debfiles=()
for pkg in "${packages[@]}"; do
    found=("$debs/${pkg}_${version}-1_"*.deb)
    [ -f "${found[0]}" ] || fail "no ${pkg}_${version}-1_*.deb in $debs"
    debfiles+=("${found[0]}")
done

# Never touch packages that someone installed from elsewhere.
for pkg in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    if [ -n "$status" ] && [ "$status" != not-installed ]; then
        fail "$pkg is already on this machine ($status); this test installs and purges its own"
    fi
done
[ -e "$pipe_dir" ] && fail "$pipe_dir exists already; this test checks that the package makes it"
opt_existed=false
[ -e /opt/kova ] && opt_existed=true
group_existed=false
getent group "$group" >/dev/null && group_existed=true

rm -rf "$work"
mkdir -p "$work"
chmod 0770 "$work"
sink_pid=""
# Purges whichever of the packages are on the machine.
purge() {
    local on=() pkg status
    for pkg in "${packages[@]}"; do
        status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
        [ -n "$status" ] && [ "$status" != not-installed ] && on+=("$pkg")
    done
    [ ${#on[@]} -eq 0 ] && return 0
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${on[@]}" >"$work/purge.log" 2>&1 ||
        { cat "$work/purge.log"; return 1; }
}
cleanup() {
    local rc=$?
    [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
    purge || rc=1
    # The package leaves its system group, as Debian's packages do; the machine gets back the
    # state it was in before this test.
    if ! $group_existed && getent group "$group" >/dev/null; then
        groupdel "$group" || rc=1
    fi
    exit $rc
}
trap cleanup EXIT

# Local files only: apt must find every dependency installed already (a dry run first, which
# lists what it would fetch).
plan=$(apt-get install -s "${debfiles[@]}" 2>&1) || fail "apt-get install -s: $plan"
fetch=$(grep '^Inst ' <<<"$plan" | grep -v 'local-deb' || true)
[ -z "$fetch" ] || fail "installing the packages would fetch others: $fetch"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debfiles[@]}" \
    >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "apt-get install of the local packages failed"
fi
for pkg in "${packages[@]}"; do
    dpkg-query -L "$pkg" >>"$work/files" || fail "dpkg-query -L $pkg"
done
echo "installed: ${packages[*]}"

# The pipe directory exists at once, with the settings that the library's checks accept.
[ "$(stat -c '%a %U %G' "$pipe_dir" 2>&1)" = "3770 root $group" ] ||
    fail "$pipe_dir is not mode 3770 root:$group: $(stat -c '%a %U %G' "$pipe_dir" 2>&1)"

# Runs `kvnet sink --count 1` (with the command given before it, e.g. setpriv) in the default
# pipe directory, notifies it with --confirm from root and checks both sides.
sink_round() {
    local who=$1
    shift
    local fifo="$work/sink-$who.out"
    rm -f "$fifo"
    mkfifo -m 0660 "$fifo"
    env -u KVNET_PIPE_DIR -u PXINTF_CALLB_CONN_TYPE "$@" kvnet sink --count 1 --timeout "$bound" \
        >"$fifo" 2>"$work/sink-$who.err" &
    sink_pid=$!
    local address="" handle="" line
    exec 3<"$fifo"
    while [ -z "$address" ] || [ -z "$handle" ]; do
        if ! read -r -t "$bound" -u 3 line; then
            exec 3<&-
            wait "$sink_pid"
            sink_pid=""
            fail "kvnet sink ($who) printed no address: $(cat "$work/sink-$who.err")"
        fi
        case $line in
        "address "*) address=${line#address } ;;
        "handle "*) handle=${line#handle } ;;
        esac
    done
    local answer
    answer=$(env -u KVNET_PIPE_DIR kvnet notify --confirm "$address" "$handle" 4711 2>&1) ||
        fail "kvnet notify to the $who sink at $address failed: $answer"
    [[ $answer == *"confirmed by the sink"* ]] || fail "the $who sink did not confirm: $answer"
    local received=""
    while read -r -t "$bound" -u 3 line; do
        received+="$line"$'\n'
    done
    exec 3<&-
    wait "$sink_pid" || fail "kvnet sink ($who) ended with $?: $(cat "$work/sink-$who.err")"
    sink_pid=""
    [[ $received == *" id=4711"* ]] || fail "the $who sink did not print the notification: $received"
    echo "a $who sink at $address received the notification"
}
sink_round root
# A user who joined the group (here nobody, given it for the one command) may run sinks there.
sink_round "$group-member" setpriv --reuid=nobody --regid=nogroup --groups="$group" --
# One who did not is refused, and told how to set up.
out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -u KVNET_PIPE_DIR \
    kvnet sink --count 1 --timeout 1 2>&1)
[[ $out != *"address "* ]] || fail "a sink of a user outside $group started in $pipe_dir: $out"
[[ $out == *"$pipe_dir"* ]] || fail "the refusal does not name the pipe directory: $out"

# The manual page, through man, where the package put it.
page=$(MANPAGER=cat MANWIDTH=80 man kvnet 2>&1) || fail "man kvnet failed: $page"
[[ $page == *"framed"* && $page == *"--confirm"* ]] || fail "man kvnet does not show the page: $page"

# A consumer program against /usr, with CMake and with pkg-config.
cmake -DCONSUMER_SRC="$consumer_src" -DCXX="$cxx" -DGENERATOR="$generator" \
    -DEXPECTED_VERSION="$version" -DWORK_DIR="$work/consumer" \
    -P "$consumer_src/CheckSystem.cmake" || fail "the consumer against /usr"

# Purged, nothing of theirs is left: no package, no file, not the pipe directory.
trap - EXIT
purge || fail "apt-get purge failed"
if ! $group_existed && getent group "$group" >/dev/null; then
    groupdel "$group" || fail "groupdel $group"
fi
left=$(dpkg -l | awk '$2 ~ /kvnet|kvsupt/ {print $1, $2}')
[ -z "$left" ] || fail "dpkg still knows: $left"
while read -r path; do
    # Directories of the system (/usr/share/doc, ...) stay; files and our own directories go.
    if [ -e "$path" ] && { [ ! -d "$path" ] || [[ $path == *kvnet* || $path == *kvsupt* ]]; }; then
        fail "$path is left after the purge"
    fi
done <"$work/files"
$opt_existed || [ ! -e /opt/kova ] || fail "/opt/kova is left after the purge: $(find /opt/kova | head)"
rm -rf "$work"
echo "installed, used and purged: nothing left"

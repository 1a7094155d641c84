#!/usr/bin/env bash
# scripts/install-packages against stand-ins for dpkg-query, apt-get, id and
# sudo on a PATH holding nothing else: what it installs, how, and when it
# stays silent.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# stubs/: dpkg-query answers "installed" for the names in $work/installed;
# apt-get, sudo log their arguments; id -u prints $work/uid.
make_stubs() {  # make_stubs DIR WITH_SUDO WITH_DPKG
    local dir=$1
    mkdir -p "$dir"
    # Copies, not links: the chmod below must reach only files of our own.
    cp "$(command -v bash)" "$dir/bash"
    cp "$(command -v env)" "$dir/env"
    cat >"$dir/id" <<STUB
#!$(command -v bash)
echo "$(cat "$work/uid")"
STUB
    cat >"$dir/apt-get" <<STUB
#!$(command -v bash)
echo "apt-get \$*" >>"$work/log"
STUB
    if [[ $2 == yes ]]; then
        cat >"$dir/sudo" <<STUB
#!$(command -v bash)
echo "sudo" >>"$work/log"
exec "\$@"
STUB
    fi
    if [[ $3 == yes ]]; then
        cat >"$dir/dpkg-query" <<STUB
#!$(command -v bash)
package=\${!#}
if $(command -v grep) -qx "\$package" "$work/installed"; then printf installed; else echo "no packages found matching \$package" >&2; exit 1; fi
STUB
    fi
    chmod +x "$dir"/*
}

all_packages="g++ cmake ninja-build binutils pkg-config libgtest-dev libbenchmark-dev libcli11-dev libboost-dev nlohmann-json3-dev libssl-dev qemu-user"

# check NAME UID SUDO DPKG "INSTALLED" EXPECTED_RC "EXPECTED LOG" STDERR_PATTERN
check() {
    local name=$1 uid=$2 sudo=$3 dpkg=$4 installed=$5 want_rc=$6 want_log=$7 want_err=$8
    rm -rf "$work/case"; mkdir -p "$work/case"
    : >"$work/log"; echo "$uid" >"$work/uid"; tr ' ' '\n' <<<"$installed" >"$work/installed"
    make_stubs "$work/case/bin" "$sudo" "$dpkg"
    local rc=0
    PATH="$work/case/bin" "$(command -v bash)" "$script" >"$work/out" 2>"$work/err" || rc=$?
    local log; log=$(tr '\n' '|' <"$work/log")
    local problem=""
    [[ $rc == "$want_rc" ]] || problem+=" exit $rc, wanted $want_rc;"
    [[ $log == "$want_log" ]] || problem+=" calls '$log', wanted '$want_log';"
    [[ ! -s $work/out ]] || problem+=" wrote to stdout: $(cat "$work/out");"
    if [[ -z $want_err ]]; then
        [[ ! -s $work/err ]] || problem+=" stderr not empty: $(cat "$work/err");"
    else
        grep -q -- "$want_err" "$work/err" || problem+=" stderr lacks '$want_err': $(cat "$work/err");"
    fi
    if [[ -n $problem ]]; then echo "FAIL $name:$problem"; failures=$((failures + 1)); else echo "ok   $name"; fi
}

missing_two="${all_packages/libboost-dev /}"; missing_two="${missing_two/ qemu-user/}"
install="apt-get install -y -qq --no-install-recommends libboost-dev qemu-user"
check "everything installed: silent, nothing run" 0 yes yes "$all_packages" 0 "" ""
check "root: update, then only the missing ones" 0 yes yes "$missing_two" 0 \
    "apt-get update -qq|$install|" "installing libboost-dev qemu-user"
check "another user: through sudo" 1000 yes yes "$missing_two" 0 \
    "sudo|apt-get update -qq|sudo|$install|" "installing libboost-dev qemu-user"
check "another user without sudo: refused, saying what is missing" 1000 no yes "$missing_two" 1 "" \
    "missing libboost-dev qemu-user; run this as root"
check "no dpkg-query: the list to install, and the build goes on" 0 yes no "" 0 "" "install these yourself"

(( failures == 0 ))

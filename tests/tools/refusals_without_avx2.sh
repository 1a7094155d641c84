#!/bin/sh
# The tool on an emulated processor without AVX2 (qemu's SandyBridge): every
# command that would run a vector kernel ends with the processor's one line
# and exit 1, before it creates or changes a file. Nothing here runs a kernel
# under qemu, so each case takes a moment.
# Usage:
#   refusals_without_avx2.sh commands TOOL     the commands, each in an empty home
#   refusals_without_avx2.sh verify TOOL HOME  dags verify of HOME's valid epoch 0 file
#   refusals_without_avx2.sh build TEST        the parallel build's own check (a GoogleTest program)
# Exit 77 (skipped) without qemu.
set -u
mode=$1
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
    echo "qemu-x86_64 not found (Debian package qemu-user): skipped"
    exit 77
fi

refusal="orvandelix: error: this processor cannot run orvandelix: it needs an Intel or AMD processor with AVX2, and an operating system that saves its registers"
status=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run CPU_MODEL HOME ARGS...: the tool under qemu; its exit status in $code,
# its standard error in $scratch/err without qemu's warnings about the host.
run() {
    cpu=$1
    home=$2
    shift 2
    timeout 120 env -u USERPROFILE HOME="$home" qemu-x86_64 -cpu "$cpu" "$tool" "$@" \
        >"$scratch/out" 2>"$scratch/err.all"
    code=$?
    grep -v '^qemu-x86_64: warning:' "$scratch/err.all" >"$scratch/err"
}

# expect_refusal WHAT: exit 1, nothing on standard output, the one line on standard error.
expect_refusal() {
    if [ "$code" = 1 ] && [ ! -s "$scratch/out" ] && [ "$(cat "$scratch/err")" = "$refusal" ]; then
        echo "ok   $1: refused"
    else
        echo "FAIL $1: exit $code; standard error:"
        cat "$scratch/err.all"
        echo "standard output:"
        cat "$scratch/out"
        status=1
    fi
}

case $mode in
commands)
    tool=$2
    zeros=0000000000000000000000000000000000000000000000000000000000000000
    while read -r args; do
        home=$(mktemp -d -p "$scratch")
        # shellcheck disable=SC2086 # each line is a command's words
        run SandyBridge "$home" $args
        expect_refusal "$args"
        left=$(find "$home" -mindepth 1)
        if [ -n "$left" ]; then
            echo "FAIL $args: left behind: $left"
            status=1
        fi
    done <<EOF
dags build --epoch 0 --threads 1
dags verify --epoch 0
hash --epoch 0 --header $zeros --nonce 0 --light
bench --epoch 0 --seconds 1 --kernel avx2
load --epoch 0
EOF
    # With AVX2 the same command gets past the check to the missing file.
    home=$(mktemp -d -p "$scratch")
    run Haswell-noTSX "$home" dags verify --epoch 0
    case $(cat "$scratch/err") in
    "orvandelix: error: no DAG file for epoch 0 in "*) echo "ok   dags verify with AVX2: past the check" ;;
    *)
        echo "FAIL dags verify with AVX2: exit $code; standard error:"
        cat "$scratch/err.all"
        status=1
        ;;
    esac
    ;;
verify)
    tool=$2
    home=$3
    set -- "$home"/.tindleharrow/vesparin_0000_*.dat
    if [ ! -f "$1" ]; then
        echo "FAIL no epoch 0 DAG file in $home/.tindleharrow"
        exit 1
    fi
    file=$1
    before=$(stat -c '%s %.9Y %.9Z %i %a' "$file")
    run SandyBridge "$home" dags verify --epoch 0
    expect_refusal "dags verify --epoch 0 of a valid file"
    if [ "$(stat -c '%s %.9Y %.9Z %i %a' "$file")" != "$before" ]; then
        echo "FAIL dags verify changed $file"
        status=1
    fi
    ;;
build)
    timeout 120 qemu-x86_64 -cpu SandyBridge "$2" >"$scratch/out" 2>"$scratch/err"
    code=$?
    cat "$scratch/out"
    if [ "$code" != 0 ] || grep -q '^\[  SKIPPED \]' "$scratch/out"; then
        echo "FAIL the build's check under -cpu SandyBridge: exit $code"
        grep -v '^qemu-x86_64: warning:' "$scratch/err"
        status=1
    fi
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
exit $status

#!/bin/sh
# Loads the library on emulated processors and checks what orvandelix_compat
# reports: the load-time probe and the export must run, and answer 0, on a
# processor without AVX2 or of another vendor.
# Usage: compat_under_qemu.sh PROBE_HOST LIBRARY. Exit 77 (skipped) without qemu.
set -u
host=$1
library=$2
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
    echo "qemu-x86_64 not found (Debian package qemu-user): skipped"
    exit 77
fi

status=0
check() {  # check CPU_MODEL EXPECTED
    # qemu warns on stderr about host features TCG cannot emulate; only the answer counts.
    got=$(qemu-x86_64 -cpu "$1" "$host" "$library" 2>/dev/null)
    if [ "$got" = "$2" ]; then
        echo "ok   -cpu $1: compat $got"
    else
        echo "FAIL -cpu $1: expected $2, got: $got"
        status=1
    fi
}

check Westmere 0                        # Intel, no AVX at all
check SandyBridge 0                     # Intel, AVX but no AVX2
check Opteron_G5 0                      # AMD, no AVX2
check Haswell-noTSX 1                   # Intel with AVX2
check EPYC 1                            # AMD with AVX2
check Haswell-noTSX,vendor=CentaurHauls 0   # AVX2, but another vendor
exit $status

#!/bin/sh
# psnr must need exactly libm and libc, moment exactly libc. The sanitizer
# build links its runtimes, so the check means nothing there.
if [ "$WP_SANITIZE" = 1 ]; then
    echo "skipped: sanitizer build links its own runtime libraries"
    exit 77
fi
status=0
check() {
    got=$(readelf -d "$WP_BIN_DIR/$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    if [ "$got" != "$2" ]; then
        echo "$1 needs: $got; expected: $2"
        status=1
    else
        echo "$1: $got"
    fi
}
check psnr "libc.so.6 libm.so.6 "
check moment "libc.so.6 "
exit $status

#!/bin/sh
# The program must need the C library alone.
if [ "${WP_SANITIZE:-0}" = "1" ]; then
    echo "skipped: the sanitizer build links its runtime libraries into every program"
    exit 77
fi
needed=$(readelf -d "$WP_BIN_DIR/blockdec" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed"
[ "$needed" = "libc.so.6" ]

#!/bin/sh
# Has clang check every Apple-only source file of the uploader against the
# stand-in declarations in tests/platform/apple.
# usage: darwin_syntax.sh CLANG++ SOURCE_DIR BINARY_DIR
set -u
clang=$1 src=$2 bin=$3
status=0
for file in "$src"/uploader/*/*_darwin.cpp; do
    if ! "$clang" -std=c++2b -fsyntax-only -Wall -Wextra -Werror \
        -I"$src/tests/platform/apple" -include "$src/tests/platform/apple/apple_fcntl.h" \
        -I"$src/uploader" -I"$bin/generated" "$file"; then
        echo "not clean: $file" >&2
        status=1
    fi
done
exit $status

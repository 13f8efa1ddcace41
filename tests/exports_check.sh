#!/usr/bin/env bash
# The shared library's interface is the quillon namespace and nothing else: no symbol of
# quillon::detail and none of the standard library's templates among its dynamic symbols.
#   exports_check.sh libquillon.so
set -euo pipefail
lib=$1

symbols=$(nm -D --defined-only "$lib" | cut -d' ' -f3- | c++filt)
count=$(grep -c . <<<"$symbols" || true)
# A symbol's own name (not its parameters) must lie in the quillon namespace, directly or as
# its type information, virtual table or thunk.
outside=$(grep -vE '^((typeinfo|typeinfo name|vtable|VTT) for |(non-)?virtual thunk to )?quillon::' <<<"$symbols" || true)
internal=$(grep -E '^((typeinfo|typeinfo name|vtable|VTT) for |(non-)?virtual thunk to )?quillon::detail::' <<<"$symbols" || true)
status=0
if [ -n "$outside" ]; then
  echo "symbols outside the quillon namespace:" >&2
  echo "$outside" >&2
  status=1
fi
if [ -n "$internal" ]; then
  echo "symbols of quillon::detail:" >&2
  echo "$internal" >&2
  status=1
fi
echo "$(basename "$lib"): $count exported symbols"
exit $status

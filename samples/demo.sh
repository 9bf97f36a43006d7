#!/usr/bin/env bash
# Runs the quillpost program over the bundled sample messages with the bundled
# sample configuration, in a temporary copy of this folder (the folder itself
# is left untouched).
#
# Which program runs:
# - QP_BIN_DIR set: $QP_BIN_DIR/quillpost, an installed program;
# - in a source tree: <build>/driver/quillpost, with <build> from QP_BUILD_DIR
#   or build/ beside the sources, built first when it is not there yet;
# - otherwise (the installed examples folder): quillpost from PATH.
set -euo pipefail

samples="$(cd "$(dirname "$0")" && pwd)"
if [ -n "${QP_BIN_DIR:-}" ]; then
  binary="$QP_BIN_DIR/quillpost"
elif [ -f "$samples/../CMakeLists.txt" ]; then
  repo="$(cd "$samples/.." && pwd)"
  build="${QP_BUILD_DIR:-$repo/build}"
  binary="$build/driver/quillpost"
  if [ ! -x "$binary" ]; then
    echo "== building quillpost in $build"
    cmake -S "$repo" -B "$build" >/dev/null
    cmake --build "$build" -j4 --target quillpost >/dev/null
  fi
else
  binary="$(command -v quillpost || true)"
fi
if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "demo: no quillpost program (${binary:-not on PATH}); set QP_BIN_DIR" >&2
  exit 1
fi
echo "== program: $binary"

work="$(mktemp -d "${TMPDIR:-/tmp}/quillpost-demo-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$samples/QUILLPST.CFG" "$samples/QUILLPS2.CFG" "$work/"
mkdir -p "$work/messages" "$work/spool/out" "$work/mail/anna" "$work/mail/bob" "$work/mail/postmaster"
cp "$samples"/messages/*.msg "$work/messages/"
cd "$work"

failures=0

# Runs quillpost with the words given after the expected exit code (standard
# input from $input when set), showing the command, what it printed and its
# exit code; a different exit code makes the demo fail at the end.
input=
run() {
  local expected=$1
  shift
  local shown=""
  [ $# -eq 0 ] || shown=" $(printf '%q ' "$@")"
  echo "\$ quillpost${shown% }${input:+ < $input}"
  set +e
  "$binary" "$@" < "${input:-/dev/null}" | tr -d '\r'
  local code=${PIPESTATUS[0]}
  set -e
  echo "(exit code $code)"
  echo
  if [ "$code" != "$expected" ]; then
    echo "!! expected exit code $expected" >&2
    failures=$((failures + 1))
  fi
  return 0
}

echo "== 1. no arguments: the usage text"
run 1

echo "== 2. the sample messages through section inbound"
run 0 -c QUILLPST.CFG inbound "messages/*.msg"

echo "== 3. one message on standard input (a file there is read where it lies, a pipe is copied to spool/; nothing stays behind)"
input=messages/1001.msg run 0 -c QUILLPST.CFG inbound

echo "== 4. a pattern that matches nothing: a fatal error"
run 3 -c QUILLPST.CFG inbound "messages/*.txt"

echo "== the tree afterwards (mailboxes, spool, log)"
find . -type f ! -name '*.CFG' | sort | while read -r file; do
  echo "$file ($(wc -c < "$file") bytes)"
done
echo
echo "== quillpost.log"
if [ -f quillpost.log ]; then tr -d '\r' < quillpost.log; else echo "(no log lines)"; fi

# One delivered message and the postmaster's error mail, as they lie in the
# mailboxes. The mailboxes hold IBM 866 text; it is shown as UTF-8 when iconv
# is there, otherwise with "?" for every byte outside ASCII.
show() {
  echo
  echo "== $1"
  if command -v iconv >/dev/null 2>&1; then
    tr -d '\r' < "$1" | iconv -f CP866 -t UTF-8
  else
    tr -d '\r' < "$1" | LC_ALL=C sed 's/[^[:print:]\t]/?/g'
  fi
}
for file in mail/bob/*.MSG mail/postmaster/*.MSG; do
  [ -f "$file" ] && show "$file"
done

[ "$failures" -eq 0 ]

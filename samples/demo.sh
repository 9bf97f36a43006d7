#!/usr/bin/env bash
# Runs the quillpost binary over the bundled sample messages with the bundled
# sample configuration, in a temporary copy of this folder (the repository is
# left untouched). Builds the binary first when it is not there yet.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${QP_BUILD_DIR:-$repo/build}"
binary="$build/driver/quillpost"
if [ ! -x "$binary" ]; then
  echo "== building quillpost in $build"
  cmake -S "$repo" -B "$build" >/dev/null
  cmake --build "$build" -j4 --target quillpost >/dev/null
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/quillpost-demo-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$repo/samples/QUILLPST.CFG" "$repo/samples/QUILLPS2.CFG" "$work/"
mkdir -p "$work/messages" "$work/spool/out" "$work/mail/anna" "$work/mail/bob" "$work/mail/postmaster"
cp "$repo"/samples/messages/*.msg "$work/messages/"
cd "$work"

# Runs quillpost with the words given, showing the command, what it printed
# and its exit code.
run() {
  echo "\$ quillpost $*"
  set +e
  "$binary" "$@" | tr -d '\r'
  local code=${PIPESTATUS[0]}
  set -e
  echo "(exit code $code)"
  echo
  return 0
}

echo "== 1. no arguments: the usage text"
run

echo "== 2. the sample messages through section inbound"
run -c QUILLPST.CFG inbound "messages/*.msg"

echo "== 3. one message on standard input (copied to spool/, processed, deleted)"
echo "\$ quillpost -c QUILLPST.CFG inbound < messages/1001.msg"
set +e
"$binary" -c QUILLPST.CFG inbound < messages/1001.msg | tr -d '\r'
code=${PIPESTATUS[0]}
set -e
echo "(exit code $code)"
echo

echo "== 4. a pattern that matches nothing: a fatal error"
run -c QUILLPST.CFG inbound "messages/*.txt"

echo "== the tree afterwards (mailboxes, spool, log)"
find . -type f ! -name '*.CFG' | sort | while read -r file; do
  echo "$file ($(wc -c < "$file") bytes)"
done
echo
echo "== quillpost.log"
if [ -f quillpost.log ]; then tr -d '\r' < quillpost.log; else echo "(no log lines)"; fi

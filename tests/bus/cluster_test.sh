#!/bin/bash
# A chain's broker as a 3-node cluster behind HAProxy, boxes on quorum queues: through a node
# stopped for 60 s, a node killed and a rolling restart, every confirmed request is answered, none
# is acted on twice (a reply repeated from memory after a redelivery is shown, not a failure),
# every print is printed once, and no queue goes more than 6 s without answering (the redial's
# pause is drawn over 5 s). Runs in a network namespace of its own (see CMakeLists.txt).
#
# usage: cluster_test.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(mktemp -d /tmp/ombrix-cluster-XXXXXX)
begin=$SECONDS
# Four requests a second to each queue: a gap is measured to within 0.25 s of the 6 s bound.
RATE=4 bash "$ROOT/tests/support/cluster_faults.sh" "$1" quorum "$OUT/run"
eval "$(grep -E '^[a-z_]+=' "$OUT/run/figures")"  # the totals; the per-queue gaps are printed above
echo "run took $((SECONDS - begin)) s"
failed=0
check() {  # description condition
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
check "every confirmed request answered (lost: $lost)" '[ "$lost" = 0 ]'
check "none acted on twice (acted on twice: $acted_twice; repeated from memory: $repeated_from_memory)" '[ "$acted_twice" = 0 ]'
check "every confirmed print printed (missing: $prints_missing)" '[ "$prints_missing" = 0 ]'
check "no queue without an answer for more than 6 s (longest: $longest_gap_s s)" \
  'python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= 6.0 else 1)" "$longest_gap_s"'
check "requests were confirmed through the faults ($confirmed of $sent)" '[ "$confirmed" -gt 0 ]'
if [ "$failed" = 0 ]; then rm -rf "$OUT"; else echo "kept for reading: $OUT"; fi
exit "$failed"

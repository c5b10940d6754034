# The host's side of the system test, sourced by tests/system/run inside its network namespace:
# the box under qemu, reached over ssh, and the helpers the scenarios use. Needs ROOT, ARCH, IMAGE,
# OUT, BUILD.

T0=${EPOCHREALTIME/[.,]/}
say() { local now=${EPOCHREALTIME/[.,]/}; printf '[%7.1fs] %s\n' "$(((now - T0) / 1000))e-3" "$*"; }
fail() {
  say "FAILED: $*"
  if [ -n "${SSH_PORT:-}" ]; then
    echo "--- the box's journal, last lines (whole journal: $OUT/journal.txt):"
    guest journalctl -q -o short-monotonic --no-pager > "$OUT/journal.txt" 2>&1 && tail -n 40 "$OUT/journal.txt" | mask
    if [ -n "${OMBRIX_SYSTEM_KEEP:-}" ]; then
      # For a look around: the box and the servers stay until this process ends.
      say "the box stays up: nsenter -t $$ -n ssh -i $IMAGE/id_ed25519 -p $SSH_PORT -o StrictHostKeyChecking=no root@127.0.0.1"
      wait "$QEMU_PID"
    fi
  fi
  exit 1
}
# Secrets never go to the test's output either.
mask() { sed -E 's#(amqps?://[^:/@]*:)[^@]*@#\1***@#g'; }
# check WHAT COMMAND...: a check that must hold.
check() {
  local what=$1; shift
  "$@" || fail "$what"
  say "ok: $what"
}

SSH_OPTIONS=(-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
             -o ConnectTimeout=10 -o ServerAliveInterval=5 -o ServerAliveCountMax=6)
guest() { ssh "${SSH_OPTIONS[@]}" -i "$IMAGE/id_ed25519" -p "$SSH_PORT" root@127.0.0.1 "$@"; }
to_guest() { scp -q "${SSH_OPTIONS[@]}" -i "$IMAGE/id_ed25519" -P "$SSH_PORT" "${@:1:$#-1}" "root@127.0.0.1:${!#}"; }
from_guest() { scp -q "${SSH_OPTIONS[@]}" -i "$IMAGE/id_ed25519" -P "$SSH_PORT" "root@127.0.0.1:$1" "$2"; }

# A free port of this namespace's loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

QEMU_PID=
boot() {  # starts the box; returns once its ssh server answers
  SSH_PORT=$(free_port)
  qemu-img create -q -f qcow2 -b "$IMAGE/rootfs.img" -F raw "$OUT/disk.qcow2"
  local qemu console
  case $ARCH in
    amd64) qemu=(qemu-system-x86_64 -M q35 -cpu max); console=ttyS0 ;;
    arm64) qemu=(qemu-system-aarch64 -M virt -cpu cortex-a72); console=ttyAMA0 ;;
  esac
  "${qemu[@]}" -accel tcg,thread=multi -smp 2 -m 1536 -display none -monitor none \
    -serial "file:$OUT/console.log" \
    -kernel "$IMAGE/vmlinuz" -initrd "$IMAGE/initrd.img" -append "root=/dev/vda rw console=$console" \
    -drive "file=$OUT/disk.qcow2,if=none,id=disk,format=qcow2" -device virtio-blk-pci,drive=disk \
    -netdev "user,id=net,hostfwd=tcp:127.0.0.1:$SSH_PORT-:22" -device virtio-net-pci,netdev=net \
    > "$OUT/qemu.log" 2>&1 &
  QEMU_PID=$!
  wait_ssh 300
}

# Until the box's ssh server answers. Each try is one connection (slirp takes it at once and drops
# it while nothing listens inside), so the tries are paced.
wait_ssh() {
  local deadline=$((SECONDS + $1))
  until guest true 2>/dev/null; do
    kill -0 "$QEMU_PID" 2>/dev/null || fail "qemu ended (see $OUT/qemu.log, $OUT/console.log)"
    ((SECONDS < deadline)) || fail "no ssh to the box within $1 s (console: $OUT/console.log)"
    sleep 1
  done
}

# The journal's position now: await (below) looks only after it.
# mark: the box's journal cursor now. An ssh call the busy box drops is asked again: an empty
# cursor would make every later look at the journal find nothing.
mark() {
  local cursor tries
  for tries in 1 2 3 4 5; do
    cursor=$(guest journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p') || cursor=
    if [ -n "$cursor" ]; then
      printf '%s\n' "$cursor"
      return 0
    fi
    sleep 1
  done
  fail "the box gave no journal cursor"
}
# await SECONDS CURSOR REGEX [journalctl options]: the first line after CURSOR that matches.
await() { guest /usr/local/lib/ombrix-system-test/await "$1" "'$2'" "'$3'" "${@:4}"; }

# The box's own commands on its gadgets.
gadget() { guest /usr/local/lib/ombrix-system-test/gadget "$@"; }
port() { guest /usr/local/lib/ombrix-system-test/port "$@"; }

# request QUEUE TEXT|-f FILE: the reply, as a requester of the back office gets it.
request() {
  OMBRIX_CONNECTION_STRING=$BROKER_URL "$BUILD/ombrix-request" -t 90 "$@"
}
# no_log CURSOR REGEX [journalctl options]: no journal line after CURSOR (empty: from the start)
# matches.
no_log() {
  local lines after=()
  [ -z "$1" ] || after=(--after-cursor "'$1'")
  lines=$(guest journalctl -q -o cat "${after[@]}" "${@:3}") || return 1
  ! grep -E -- "$2" <<<"$lines"
}

#!/bin/bash
# usage: qemu_e2e.sh BUILD DEB...
# The programs of each package (arm64, armhf, or this machine's), unpacked, run as on the board:
# under qemu-user through binfmt_misc (as root, a handler for this run is registered when none
# exists and removed afterwards). For each package: `ombrix -h` and `ombrix-doctor --help` answer,
# and `ombrix`, in a working directory provisioned beforehand (a box already paired), serves
# "version" on <id>-main with "v0.1.1\n" through a throw-away broker on loopback. BUILD is a native
# build directory: its ombrix_test_broker starts the broker.
set -euo pipefail
BUILD=$(realpath "$1")
shift
BROKER_PROGRAM=$BUILD/tests/support/ombrix_test_broker
[ -x "$BROKER_PROGRAM" ] || { echo "qemu_e2e: build $BROKER_PROGRAM first" >&2; exit 2; }
scratch=$(mktemp -d)
BINFMT=/proc/sys/fs/binfmt_misc
mounted_binfmt=0 registered=() service=
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
  [ -d "$scratch/broker" ] && "$BROKER_PROGRAM" stop "$scratch/broker" >/dev/null 2>&1 || true
  for name in "${registered[@]}"; do echo -1 > "$BINFMT/$name" || true; done
  ((mounted_binfmt)) && umount "$BINFMT" || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The ELF header that binfmt_misc recognises for each architecture (as qemu's own binfmt set-up).
register() {  # arch
  local name magic mask qemu
  case $1 in
    arm64) qemu=qemu-aarch64 name=ombrix-aarch64
      magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
      mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    armhf) qemu=qemu-arm name=ombrix-arm
      magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
      mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    "$(dpkg --print-architecture)") return 0 ;;
    *) echo "qemu_e2e: no emulator for $1" >&2; return 1 ;;
  esac
  if [ ! -e "$BINFMT/register" ] && mount -t binfmt_misc binfmt_misc "$BINFMT" 2>/dev/null; then mounted_binfmt=1; fi
  [ -e "$BINFMT/register" ] || { echo "qemu_e2e: binfmt_misc is not available" >&2; return 1; }
  echo "$1 programs run through $qemu (binfmt_misc)"
  grep -qsl "^interpreter .*/$qemu\$" "$BINFMT"/* 2>/dev/null && return 0
  command -v "$qemu" >/dev/null || { echo "qemu_e2e: $qemu missing (package qemu-user)" >&2; return 1; }
  echo ":$name:M::$magic:$mask:$(command -v "$qemu"):" > "$BINFMT/register"
  registered+=("$name")
}

# The broker, and a stand-in ping for the service's connectivity probe.
"$BROKER_PROGRAM" start "$scratch/broker" >/dev/null
. "$scratch/broker/ports"
mkdir "$scratch/bin"
printf '#!/bin/sh\nprintf "1 packets transmitted, 1 received, 0%%%% packet loss, time 0ms\\n"\n' > "$scratch/bin/ping"
chmod +x "$scratch/bin/ping"
url=amqp://guest:guest@127.0.0.1:$AMQP_PORT/
tools_url=amqp://guest:guest@127.0.0.1:$AMQP_PORT  # amqp-tools read a trailing "/" as the vhost ""

failed=0
id=800
for deb in "$@"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  id=$((id + 1))
  root=$scratch/$arch work=$scratch/work-$arch
  echo "=== $deb ($arch)"
  dpkg-deb -x "$deb" "$root"
  register "$arch"
  check() {  # what command...
    local what=$1 out
    shift
    if out=$("$@" 2>&1); then echo "ok: $what"; else echo "FAILED: $what: $out"; failed=1; fi
  }
  check "ombrix -h" "$root/usr/bin/ombrix" -h
  check "ombrix-doctor --help" "$root/usr/bin/ombrix-doctor" --help

  # A box already paired: its state as the service keeps it, a back office that is never asked.
  mkdir -p "$work"
  printf 'OMBRIX_CORE_API_URL=http://127.0.0.1:9/core/api\n' > "$work/.env"
  printf 'OMBRIX_IDENTIFIER=dev-%s\nOMBRIX_ACTIVATION_CODE=CODE-7\nOMBRIX_OMBRIX_ID=%s\nOMBRIX_CONNECTION_STRING=%s\nOMBRIX_PERIPHERALS=\nOMBRIX_TOKEN=tok\n' \
    "$id" "$id" "$url" > "$work/ombrix.conf"
  (cd "$work" && PATH=$scratch/bin:/usr/bin:/bin OMBRIX_PROBE_HOST=probe.test exec "$root/usr/bin/ombrix" -v) \
    > "$scratch/log-$arch" 2>&1 &
  service=$!
  # The request as any requester sends it (amqp-tools): the reply's body as it came, newline and all.
  amqp-declare-queue -u "$tools_url" -q "reply-$id" >/dev/null
  reply='<none>'
  for _ in $(seq 60); do
    kill -0 "$service" 2>/dev/null || break
    amqp-publish -u "$tools_url" -r "$id-main" -t "reply-$id" -b version
    sleep 1
    # Command substitution drops trailing newlines: keep them with a final ".".
    if got=$(amqp-get -u "$tools_url" -q "reply-$id" 2>/dev/null && echo .); then
      reply=${got%.}
      break
    fi
  done
  if [ "$reply" = $'v0.1.1\n' ]; then
    echo "ok: \"version\" on $id-main answered \"v0.1.1\\n\""
  else
    echo "FAILED: \"version\" on $id-main: \"$reply\"; the service's log:"
    cat "$scratch/log-$arch"
    failed=1
  fi
  kill -TERM "$service"
  status=0
  wait "$service" || status=$?
  service=
  [ "$status" = 0 ] || { echo "FAILED: ombrix ended with status $status on SIGTERM"; failed=1; }
done
exit "$failed"

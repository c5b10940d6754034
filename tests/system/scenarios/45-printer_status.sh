# The printer's port status, as the gadget's side sets it, is what the box reads from its printer
# (LPGETSTATUS on /dev/usb/lpN): the ground that paper and error states are built on.
needs queues

# The status byte the box's printer driver reads now. The spooler's back end detaches the driver
# for every job, so the node is looked for once the spooler is idle.
box_reads_status() {
  guest "timeout 60 python3 -c '
import fcntl, glob, os, struct, time
while not glob.glob(\"/dev/usb/lp*\"):
    time.sleep(0.2)
fd = os.open(glob.glob(\"/dev/usb/lp*\")[0], os.O_RDONLY | os.O_NONBLOCK)
print(\"0x%02x\" % struct.unpack(\"i\", fcntl.ioctl(fd, 0x060b, struct.pack(\"i\", 0)))[0])
'"
}

scenario_printer_status() {
  local status
  check "the spooler is idle" spooler_done 120
  for status in 0x38 0x08 0x10 0x18; do
    port printer status "$status" >/dev/null
    check "the box reads the port status $status" test "$(box_reads_status)" = "$status"
  done
}

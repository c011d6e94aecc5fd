# HID mixer discovery: polls the USB bus for mixers and power-cycles the hub port of a mixer the
# process manager gives up on. Started only where a USB bus exists; the "mixer" type is declared
# by run-local itself.
case "$PHASE" in
start)
  if [ ! -x "$BUILD_DIR/kxdishid/kxdishid" ]; then
    skip kxdishid "not built"
  elif [ -z "$(ls -A /sys/bus/usb/devices 2>/dev/null)" ]; then
    skip kxdishid "no USB bus"
  else
    start_service kxdishid "$BUILD_DIR/kxdishid/kxdishid"
  fi
  ;;
esac

# HID mixer discovery: polls the USB bus for mixers and power-cycles the hub port of a mixer the
# process manager gives up on; the "mixer" type is declared by run-local itself. Skipped where it
# does not start.
case "$PHASE" in
start)
  if built kxdishid "$BUILD_DIR/kxdishid/kxdishid"; then
    START_OPTIONAL=1 start_service kxdishid "$BUILD_DIR/kxdishid/kxdishid"
  fi
  ;;
esac

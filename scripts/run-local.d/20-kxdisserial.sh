# Serial discovery: publishes the USB serial adapters as resources of type "serial" (the type is
# declared by run-local). It follows the hot-plug events that the udev daemon sends; where none
# runs it reports the adapters present at start and no change. Skipped where it does not start.
case "$PHASE" in
configure) ;;
start)
  if built kxdisserial "$BUILD_DIR/kxdisserial/kxdisserial"; then
    START_OPTIONAL=1 start_service kxdisserial "$BUILD_DIR/kxdisserial/kxdisserial"
  fi ;;
esac

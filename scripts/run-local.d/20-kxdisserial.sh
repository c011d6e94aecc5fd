# Serial discovery: publishes the USB serial adapters as resources of type "serial" (the type is
# declared by run-local). It follows the hot-plug events that the udev daemon sends; where none
# runs it would report only the adapters present at start and never a change.
case "$PHASE" in
configure) ;;
start)
  if [ ! -x "$BUILD_DIR/kxdisserial/kxdisserial" ]; then
    skip kxdisserial "not built"
  elif [ ! -d /sys/class/tty ]; then
    skip kxdisserial "no tty devices in /sys"
  elif [ ! -e /run/udev/control ]; then
    skip kxdisserial "no udev daemon"
  else
    start_service kxdisserial "$BUILD_DIR/kxdisserial/kxdisserial"
  fi ;;
esac

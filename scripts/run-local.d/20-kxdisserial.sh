# Serial discovery: publishes the USB serial adapters as resources of type "serial" (the type is
# declared by run-local). It follows hot-plug events that the udev daemon sends; without one
# running on this machine it would report only what is present at start and never a change.
case "$PHASE" in
configure) ;;
start)
  if [ ! -d /sys/class/tty ]; then
    skip kxdisserial "no tty devices in /sys"
  elif [ ! -e /run/udev/control ]; then
    skip kxdisserial "no udev daemon"
  else
    start_service kxdisserial "$BUILD_DIR/kxdisserial/kxdisserial"
  fi ;;
esac

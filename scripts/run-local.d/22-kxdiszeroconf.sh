# DNS-SD device discovery: only where an Avahi daemon answers on the system bus
# (DBUS_SYSTEM_BUS_ADDRESS when set); it would end at once otherwise.
case "$PHASE" in
start)
  if ! built kxdiszeroconf "$BUILD_DIR/kxdiszeroconf/kxdiszeroconf"; then
    :
  elif timeout 5 dbus-send --system --print-reply --reply-timeout=3000 --dest=org.freedesktop.Avahi \
         / org.freedesktop.Avahi.Server.GetState > /dev/null 2>&1; then
    start_service kxdiszeroconf "$BUILD_DIR/kxdiszeroconf/kxdiszeroconf"
  else
    skip kxdiszeroconf "no avahi daemon"
  fi ;;
esac

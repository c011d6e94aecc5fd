# The freezer device service with a simulated Modbus freezer.
# KX_SIM_FREEZER=0 leaves the simulated freezer out.
case "$PHASE" in
configure)
  device_type sim-freezer 5000
  candidate sim-freezer "$BUILD_DIR/kxdevfreezer/kxdevfreezer" 20000
  candidate serial "$BUILD_DIR/kxdevfreezer/kxdevfreezer" 20000
  ;;
start)
  if [ "${KX_SIM_FREEZER:-1}" = 0 ]; then
    skip sim-freezer "KX_SIM_FREEZER=0"
  elif [ ! -x "$BUILD_DIR/libkxfreezer/kxsim-freezer" ]; then
    skip sim-freezer "simulator not built (tests off)"
  else
    mkdir -p "$ROOT/dev"
    start sim-freezer "$BUILD_DIR/libkxfreezer/kxsim-freezer" \
      --protocol m127 --serial FRZ000000001 --link "$ROOT/dev/ttyFRZ0"
    # The link exists once the simulator listens.
    for _ in $(seq 100); do
      [ -e "$ROOT/dev/ttyFRZ0" ] && break
      sleep 0.05
    done
    publish_retained "$TOPIC_ROOT/resources/sim-freezer" "[{\"resource\":[\"$ROOT/dev/ttyFRZ0\"]}]"
  fi
  ;;
esac

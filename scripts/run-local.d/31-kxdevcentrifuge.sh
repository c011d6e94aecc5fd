# The centrifuge device service with a simulated direct-USB centrifuge.
# KX_SIM_CENTRIFUGE=0 leaves the simulated centrifuge out.
case "$PHASE" in
configure)
  device_type sim-centrifuge 5000
  candidate sim-centrifuge "$BUILD_DIR/kxdevcentrifuge/kxdevcentrifuge" 20000
  candidate serial "$BUILD_DIR/kxdevcentrifuge/kxdevcentrifuge" 20000 first
  ;;
start)
  if [ "${KX_SIM_CENTRIFUGE:-1}" = 0 ]; then
    skip sim-centrifuge-usb "KX_SIM_CENTRIFUGE=0"
  elif [ ! -x "$BUILD_DIR/libkxcentrifuge/kxsim-centrifuge-usb" ]; then
    skip sim-centrifuge-usb "simulator not built (tests off)"
  else
    mkdir -p "$ROOT/dev"
    start sim-centrifuge-usb "$BUILD_DIR/libkxcentrifuge/kxsim-centrifuge-usb" \
      --link "$ROOT/dev/ttyACM0" --serial CF0000000001 --name 5702 --model 5702
    # The link exists once the simulator listens.
    for _ in $(seq 100); do
      [ -e "$ROOT/dev/ttyACM0" ] && break
      sleep 0.05
    done
    publish_retained "$TOPIC_ROOT/resources/sim-centrifuge" "[{\"resource\":[\"$ROOT/dev/ttyACM0\"]}]"
  fi
  ;;
esac

# The shaker device service with a simulated shaker.
# KX_SIM_SHAKER=0 leaves the simulated shaker out.
case "$PHASE" in
configure)
  device_type sim-shaker 5000
  candidate sim-shaker "$BUILD_DIR/kxdevshaker/kxdevshaker" 20000
  candidate serial "$BUILD_DIR/kxdevshaker/kxdevshaker" 20000
  ;;
start)
  if [ "${KX_SIM_SHAKER:-1}" = 0 ]; then
    skip sim-shaker "KX_SIM_SHAKER=0"
  elif [ ! -x "$BUILD_DIR/libkxshaker/kxsim-shaker" ]; then
    skip sim-shaker "simulator not built (tests off)"
  else
    mkdir -p "$ROOT/dev"
    start sim-shaker "$BUILD_DIR/libkxshaker/kxsim-shaker" \
      --serial ZQ12SIM00001 --version "$(printf 'V1.2\tC3.4')" --link "$ROOT/dev/ttySHK0"
    # The link exists once the simulator listens.
    for _ in $(seq 100); do
      [ -e "$ROOT/dev/ttySHK0" ] && break
      sleep 0.05
    done
    publish_retained "$TOPIC_ROOT/resources/sim-shaker" "[{\"resource\":[\"$ROOT/dev/ttySHK0\"]}]"
  fi
  ;;
esac

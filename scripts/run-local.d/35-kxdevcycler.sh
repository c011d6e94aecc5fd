# The cycler device service: the type "cycler" (its addresses come from the network discovery)
# and the type "sim-cycler" with a simulated master cycler on a loopback address of its own.
# KX_SIM_CYCLER=0 leaves the simulated cycler out.
KXDEVCYCLER="$BUILD_DIR/kxdevcycler/kxdevcycler"
KXSIM_CYCLER="$BUILD_DIR/libkxcycler/kxsim-cycler"
case "$PHASE" in
  configure)
    if [ -x "$KXDEVCYCLER" ]; then
      device_type cycler 5000
      candidate cycler "$KXDEVCYCLER" 20000
      device_type sim-cycler 5000
      candidate sim-cycler "$KXDEVCYCLER" 20000
    fi
    ;;
  start)
    if [ "${KX_SIM_CYCLER:-1}" = 0 ]; then
      skip kxsim-cycler "KX_SIM_CYCLER=0"
    elif [ ! -x "$KXDEVCYCLER" ]; then
      skip kxdevcycler "not built"
    elif [ ! -x "$KXSIM_CYCLER" ]; then
      skip kxsim-cycler "not built (tests off)"
    else
      address="127.0.0.$(( PORT % 200 + 30 ))"
      start kxsim-cycler "$KXSIM_CYCLER" --bind "$address:0" --serial 3664SIM00001 --cyclers 3664SIM00001:2
      ready=$(ready_line kxsim-cycler)
      if [ -z "$ready" ]; then
        skip kxsim-cycler "did not get ready on $address"
      else
        sim_port="${ready##*:}"
        publish_retained "$TOPIC_ROOT/resources/sim-cycler" "[{\"resource\":[\"$address\",\"$sim_port\"]}]"
      fi
    fi
    ;;
esac

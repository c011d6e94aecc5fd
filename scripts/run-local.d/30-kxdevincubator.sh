# The incubator device service: the type "sim-incubator" with a simulated H417 on a loopback
# address (the network discovery is not part of the bring-up), and a candidate of "serial".
# KX_SIM_INCUBATOR=0 leaves the simulated incubator out.
KXDEVINCUBATOR="$BUILD_DIR/kxdevincubator/kxdevincubator"
KXSIM_H417="$BUILD_DIR/libkxincubator/kxsim-h417"
# One loopback address per bring-up, so bring-ups side by side do not meet on port 8080.
SIM_INCUBATOR_ADDRESS="127.0.0.$((PORT % 200 + 20))"
case "$PHASE" in
  configure)
    if [ -x "$KXDEVINCUBATOR" ]; then
      device_type sim-incubator 5000
      candidate sim-incubator "$KXDEVINCUBATOR" 20000
      candidate serial "$KXDEVINCUBATOR" 20000
    fi
    ;;
  start)
    if [ "${KX_SIM_INCUBATOR:-1}" = 0 ]; then
      skip kxsim-h417 "KX_SIM_INCUBATOR=0"
    elif [ ! -x "$KXDEVINCUBATOR" ]; then
      skip kxdevincubator "not built"
    elif [ ! -x "$KXSIM_H417" ]; then
      skip kxsim-h417 "not built (tests off)"
    else
      start kxsim-h417 "$KXSIM_H417" --bind "$SIM_INCUBATOR_ADDRESS:8080" --serial 3164SIM00001
      publish_retained "$TOPIC_ROOT/resources/sim-incubator" \
        "[{\"resource\":[\"$SIM_INCUBATOR_ADDRESS\",\"8080\"]}]"
    fi
    ;;
esac

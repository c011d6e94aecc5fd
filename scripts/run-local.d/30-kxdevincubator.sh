# The incubator device service: the type "sim-incubator" with a simulated H417 on a loopback
# address (the network discovery is not part of the bring-up), and a candidate of "serial".
# KX_SIM_INCUBATOR=0 leaves the simulated incubator out.
KXDEVINCUBATOR="$BUILD_DIR/kxdevincubator/kxdevincubator"
KXSIM_H417="$BUILD_DIR/libkxincubator/kxsim-h417"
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
      # A loopback address of its own for port 8080: bring-ups and tests side by side each take
      # a different one (the simulator ends when its address is taken).
      SIM_INCUBATOR_ADDRESS=
      for (( attempt = 0; attempt < 20; attempt++ )); do
        address="127.0.0.$(( (PORT + attempt) % 200 + 20 ))"
        start kxsim-h417 "$KXSIM_H417" --bind "$address:8080" --serial 3164SIM00001
        if [ -n "$(ready_line kxsim-h417)" ]; then SIM_INCUBATOR_ADDRESS=$address; break; fi
        stop_one kxsim-h417 "${PIDS[-1]}"
      done
      if [ -z "$SIM_INCUBATOR_ADDRESS" ]; then
        skip kxsim-h417 "no free loopback address for port 8080"
      else
        publish_retained "$TOPIC_ROOT/resources/sim-incubator" \
          "[{\"resource\":[\"$SIM_INCUBATOR_ADDRESS\",\"8080\"]}]"
      fi
    fi
    ;;
esac

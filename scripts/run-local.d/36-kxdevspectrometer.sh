# The spectrometer device service: the type "spectrometer" (its addresses come from the network
# discovery) and the type "sim-spectrometer" with a simulated kinetic spectrometer on a loopback
# address of its own. KX_SIM_SPECTROMETER=0 leaves the simulated spectrometer out.
KXDEVSPECTROMETER="$BUILD_DIR/kxdevspectrometer/kxdevspectrometer"
KXSIM_SPECTROMETER="$BUILD_DIR/libkxspectrometer/kxsim-spectrometer"
case "$PHASE" in
  configure)
    if [ -x "$KXDEVSPECTROMETER" ]; then
      device_type spectrometer 5000
      candidate spectrometer "$KXDEVSPECTROMETER" 20000
      device_type sim-spectrometer 5000
      candidate sim-spectrometer "$KXDEVSPECTROMETER" 20000
    fi
    ;;
  start)
    if [ "${KX_SIM_SPECTROMETER:-1}" = 0 ]; then
      skip kxsim-spectrometer "KX_SIM_SPECTROMETER=0"
    elif [ ! -x "$KXDEVSPECTROMETER" ]; then
      skip kxdevspectrometer "not built"
    elif [ ! -x "$KXSIM_SPECTROMETER" ]; then
      skip kxsim-spectrometer "not built (tests off)"
    else
      address="127.0.0.$(( PORT % 200 + 31 ))"
      start kxsim-spectrometer "$KXSIM_SPECTROMETER" --bind "$address:0" --type 3463 --serial 3463SIM00001
      ready=$(ready_line kxsim-spectrometer)
      if [ -z "$ready" ]; then
        skip kxsim-spectrometer "did not get ready on $address"
      else
        sim_port="${ready##*:}"
        publish_retained "$TOPIC_ROOT/resources/sim-spectrometer" "[{\"resource\":[\"$address\",\"$sim_port\"]}]"
      fi
    fi
    ;;
esac

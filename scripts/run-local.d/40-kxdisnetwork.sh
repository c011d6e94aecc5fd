# The network device discovery, and a simulated cycler and spectrometer handed to it with
# "add_resource" without serial number: both are probed, published on ROOT/resources/cycler and
# /spectrometer and stored in the sandbox's /data/network_data.json. Its echo requests need a raw
# socket, so it runs only as root. The simulators listen on 127.0.0.1 (KX_SIM_CYCLER=0 leaves the
# cycler out, KX_SIM_SPECTROMETER=0 the spectrometer).
KXDISNETWORK="$BUILD_DIR/kxdisnetwork/kxdisnetwork"
case "$PHASE" in
  start)
    if ! built kxdisnetwork "$KXDISNETWORK"; then
      :
    elif [ "$(id -u)" != 0 ]; then
      skip kxdisnetwork "no raw socket"
    else
      start_service kxdisnetwork "$KXDISNETWORK"
      for sim in cycler spectrometer; do
        program="$BUILD_DIR/libkx$sim/kxsim-$sim"
        switch="KX_SIM_${sim^^}"
        if [ "${!switch:-1}" = 0 ]; then
          skip "kxsim-$sim" "$switch=0"
        elif [ ! -x "$program" ]; then
          skip "kxsim-$sim" "not built (tests off)"
        else
          case "$sim" in
            cycler) start "kxsim-$sim" "$program" --bind 127.0.0.1:0 --serial 3664SIM00002 --cyclers 3664SIM00002:1 ;;
            *) start "kxsim-$sim" "$program" --bind 127.0.0.1:0 ;;
          esac
          ready=$(ready_line "kxsim-$sim")
          if [ -z "$ready" ]; then
            skip "kxsim-$sim" "did not get ready"
          else
            mqtt_pub -t "$TOPIC_ROOT/resources/cmd" \
              -m "{\"command\":\"add_resource\",\"parameter\":[\"127.0.0.1\",\"${ready##*:}\"]}"
          fi
        fi
      done
    fi
    ;;
esac

# The mixer device service: the candidate of the type "mixer" (its resources come from the HID
# discovery), and the type "sim-mixer" served by its fake-bus build with a simulated mixer on the
# sandbox's fake USB bus. KX_SIM_MIXER=0 leaves the simulated mixer out.
KXDEVMIXER="$BUILD_DIR/kxdevmixer/kxdevmixer"
KXDEVMIXER_FAKEUSB="$BUILD_DIR/kxdevmixer/kxdevmixer_fakeusb"
KXSIM_MIXER="$BUILD_DIR/libkxmixer/kxsim-mixer"
case "$PHASE" in
  configure)
    if [ -x "$KXDEVMIXER" ]; then
      candidate mixer "$KXDEVMIXER" 20000
    fi
    if [ -x "$KXDEVMIXER_FAKEUSB" ]; then
      device_type sim-mixer 5000
      candidate sim-mixer "$KXDEVMIXER_FAKEUSB" 20000
    fi
    ;;
  start)
    if [ "${KX_SIM_MIXER:-1}" = 0 ]; then
      skip sim-mixer "KX_SIM_MIXER=0"
    elif [ ! -x "$KXDEVMIXER_FAKEUSB" ] || [ ! -x "$KXSIM_MIXER" ]; then
      skip sim-mixer "not built (tests off)"
    else
      mkdir -p "$ROOT/run/fakeusb"
      printf '%s\n' '[{"bus":1,"address":5,"ports":[1],"vendor":1155,"product":22352,"hid":"mixer.sock"}]' \
        > "$ROOT/run/fakeusb/devices.json"
      rm -f "$ROOT/run/fakeusb/control"
      mkfifo "$ROOT/run/fakeusb/control"
      start kxsim-mixer "$KXSIM_MIXER" --socket "$ROOT/run/fakeusb/mixer.sock" --control "$ROOT/run/fakeusb/control" \
        --serial 9608SIM0001 --fw 3.5.0.0
      # The socket exists once the simulator listens. Its replies are zero until set: a speed
      # range up to 3000 rpm, a temperature range of 4 to 99 °C and a block attached.
      for _ in $(seq 100); do
        [ -S "$ROOT/run/fakeusb/mixer.sock" ] && break
        sleep 0.05
      done
      timeout 5 sh -c 'printf "%s\n" "set 59 u16@4 3000" "set 58 f32@4 4.0" "set 57 f32@4 99.0" \
        "set name block B96" "set 151 u16@4 1" > "$1"' sh "$ROOT/run/fakeusb/control" || true
      publish_retained "$TOPIC_ROOT/resources/sim-mixer" '[{"resource":["1","5"]}]'
    fi
    ;;
esac

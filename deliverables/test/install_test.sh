#!/bin/sh
# Installs the build into a staging directory and checks what it holds: every program, every
# shared library with its version and soname, the configuration files, the kernel module's source
# and the Node.js add-on; nothing else among the programs and libraries; each installed program
# finds its libraries in the staging directory.
# Arguments: cmake build-dir staging-dir libdir version nodlet-built(0/1)
set -eu
cmake=$1 build=$2 staging=$3 libdir=$4 version=$5 nodlet=$6
major=${version%%.*}

programs="kxautostarter kxbridgeconfigurator kxbtfirmwareupdater kxcertificateinstaller kxcleanup
  kxcloudconnection kxcloudstatusmonitor kxdevcentrifuge kxdevicecontroller kxdevicemounter
  kxdevcycler kxdevfreezer kxdevgateway kxdevincubator kxdevmixer kxdevshaker kxdevspectrometer kxdishid kxdisnetwork kxdisserial kxdiszeroconf kxinputbutton kxlogger kxpersistencemanager
  kxprocessmanager kxselftest kxsettingsmanager kxstatusmonitor kxsysteminfo kxtovlogger kxupdater
  kxwatchdog"
libraries="kxcentrifuge kxcycler kxdeviceservice kxfreezer kxgateway kxincubator
  kxinformationmodel kxinformationmodeljson kxinformationmodelopc kxmixer kxrestserver kxshaker
  kxspectrometer"
files="etc/korvalune/gateway/persistence.conf
  etc/mosquitto/mosquitto-bridge.conf/01_main.conf
  etc/mosquitto/mosquitto-bridge.conf/02_unregistered.conf
  etc/mosquitto/mosquitto-bridge.conf/03_registered.conf
  etc/mosquitto/mosquitto-bridge.conf/cloud_environment
  src/lcdpanel-$version/Kbuild src/lcdpanel-$version/Makefile src/lcdpanel-$version/src/lcdpanel.c"
if [ "$nodlet" = 1 ]; then
  files="$files $libdir/nodlet/Nodlet.node"
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$staging"
"$cmake" --install "$build" --prefix "$staging" > "$staging.log" 2>&1 || {
  cat "$staging.log"
  fail "cmake --install failed"
  exit 1
}

for program in $programs; do
  [ -x "$staging/bin/$program" ] || fail "program $program not installed"
done
for library in $libraries; do
  real="$staging/$libdir/lib$library.so.$version"
  [ -f "$real" ] || fail "library lib$library.so.$version not installed"
  [ -L "$staging/$libdir/lib$library.so.$major" ] || fail "lib$library.so.$major link missing"
  [ -L "$staging/$libdir/lib$library.so" ] || fail "lib$library.so link missing"
  if [ -f "$real" ]; then
    soname=$(objdump -p "$real" | sed -n 's/^ *SONAME *//p')
    [ "$soname" = "lib$library.so.$major" ] || fail "lib$library.so.$version has soname '$soname'"
  fi
done
for file in $files; do
  [ -f "$staging/$file" ] || fail "$file not installed"
done

# Nothing else: no test program, fixture or test library is installed.
for path in "$staging"/bin/*; do
  name=$(basename "$path")
  case " $(echo $programs) " in
    *" $name "*) ;;
    *) fail "bin/$name installed but not a deliverable" ;;
  esac
done
for path in "$staging/$libdir"/lib*.so*; do
  name=$(basename "$path")
  library=${name#lib}
  library=${library%%.so*}
  case " $(echo $libraries) " in
    *" $library "*) ;;
    *) fail "$libdir/$name installed but not a deliverable" ;;
  esac
done

# Each program resolves the system's libraries to the staged ones.
for program in $programs; do
  [ -x "$staging/bin/$program" ] || continue
  ldd "$staging/bin/$program" > "$staging.ldd" 2>&1 || true
  if grep -q "not found" "$staging.ldd"; then
    fail "$program: $(grep 'not found' "$staging.ldd" | tr -s ' \t' ' ')"
  fi
  for library in $(sed -n 's/^[[:space:]]*\(libkx[a-z]*\)\.so.*=> \([^ ]*\).*/\1:\2/p' "$staging.ldd"); do
    case ${library#*:} in
      "$staging/"*) ;;
      *) fail "$program loads ${library%%:*} from ${library#*:}, not from the staging directory" ;;
    esac
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "installed: $(echo $programs | wc -w) programs, $(echo $libraries | wc -w) libraries, $(echo $files | wc -w) files"

#!/bin/sh
# Builds the module with Kbuild (W=1) in a scratch copy and checks its module information.
# Exits 77 (skipped) when no kernel headers are installed. KVER picks the headers.
set -eu
source_dir=$1
work_dir=$2
KVER=${KVER:-$(ls /usr/src 2>/dev/null | sed -n 's/^linux-headers-\(.*-amd64\)$/\1/p' | sort -V | tail -1)}
KDIR=/lib/modules/$KVER/build
if [ -z "$KVER" ] || [ ! -e "$KDIR/Makefile" ]; then
  echo "SKIP: no kernel headers (install linux-headers-amd64)"
  exit 77
fi
if ! command -v modinfo >/dev/null 2>&1; then
  echo "SKIP: modinfo missing (install kmod)"
  exit 77
fi
rm -rf "$work_dir"
mkdir -p "$work_dir/src"
cp "$source_dir/Kbuild" "$work_dir/"
cp "$source_dir/src/lcdpanel.c" "$work_dir/src/"
make -C "$KDIR" M="$work_dir" W=1 modules > "$work_dir/build.log" 2>&1 || {
  cat "$work_dir/build.log"
  exit 1
}
cat "$work_dir/build.log"
if grep -E "warning:|error:" "$work_dir/build.log"; then
  echo "FAIL: the build gave warnings"
  exit 1
fi
info=$(modinfo "$work_dir/lcdpanel.ko")
echo "$info"
fail=0
check() {
  printf '%s\n' "$info" | grep -qxE "$1" || { echo "FAIL: no line matching $1"; fail=1; }
}
check 'name: +lcdpanel'
check 'alias: +of:N\*T\*Cwks,101vi001'
check 'alias: +of:N\*T\*Cwks,101vi001C\*'
check 'license: +GPL v2'
exit $fail

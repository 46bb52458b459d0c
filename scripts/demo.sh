#!/usr/bin/env bash
# Shows the tools at work on a schedule of their own: installs what building
# needs and builds the programs (not the tests), then, in a store inside the
# build tree (build/demo), schedules a one-shot event and a repeating rule,
# lists them as a table and as JSON, and asks the service what it would do
# (morrowd --dry-run). Nothing here reaches the machine's own schedule, bus,
# RTC or power: the service is given a bus address where no bus listens, a
# sysfs tree of plain files with one RTC, its own runtime directory, and an
# empty PATH, and a dry run changes nothing anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/setup.sh programs

demo=build/demo
rm -rf "$demo"
rtc=$demo/sys/class/rtc/rtc0
mkdir -p "$rtc/device/power" "$demo/run" "$demo/empty"
: >"$rtc/wakealarm"
date +%s >"$rtc/since_epoch"
echo enabled >"$rtc/device/power/wakeup"
export MORROW_STORE=$PWD/$demo/schedule.db
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$PWD/$demo/no-bus
export PATH=$PWD/build:$PATH

# Each command as it would be typed, then what it prints.
show() {
  local shown="" word
  for word; do
    if [[ $word =~ ^[[:alnum:]_./:=+@-]+$ ]]; then shown+=" $word"; else shown+=" '$word'"; fi
  done
  printf '\n$%s\n' "$shown"
  "$@"
}

# The service, with nothing of the environment but the store and the bus
# address, and no program it could run.
morrowd() {
  env -i PATH="$PWD/$demo/empty" MORROW_STORE="$MORROW_STORE" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
    build/morrowd/morrowd "$@"
}

echo
echo "demo: a schedule of its own, MORROW_STORE=$MORROW_STORE"
show morrowset -n demo shutdown '+0 +90' poweron '+1 7:0:0'
show morrowrepeat -n demo wake 'Mon..Fri 07:30'
show morrowlist
show morrowlist --json
echo
echo "demo: what the service would do; no system bus (DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS),"
echo "      an RTC in a tree of plain files, an empty PATH"
show morrowd --dry-run --sysfs "$demo/sys" --runtime-dir "$demo/run"
echo
echo "demo: done in $((SECONDS - started)) s"

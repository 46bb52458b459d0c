#!/bin/bash
# The service's CPU time, this tree's against another revision's (main by
# default), side by side in one run: idle, with 10,000 events listed, and
# per change to that list. Each service has its own copy of the store, a
# fake RTC tree, no system bus and commands that do nothing; they are
# measured one after the other, alternately.
#
#     bench/service.sh [--smoke] [REVISION] [BUILD_DIR]
#
# REVISION is built in a scratch directory (MORROWD_BASELINE names a built
# morrowd instead); BUILD_DIR (default build-bench) holds this tree's.
set -euo pipefail

smoke=false
if [[ ${1:-} == --smoke ]]; then
    smoke=true
    shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
revision=${1:-main}
build=${2:-$root/build-bench}
if $smoke; then
    events=200 idle=3 changes=3
else
    events=10000 idle=60 changes=20
fi

work=$(mktemp -d -p "${BENCH_TMPDIR:-/var/tmp}" morrow-service.XXXXXX)
services=()
cleanup() {
    for pid in "${services[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/build.log" 2>&1
cmake --build "$build" -j2 --target morrowd morrowset >>"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
baseline=${MORROWD_BASELINE:-}
if [[ -z $baseline ]]; then
    mkdir "$work/base"
    git -C "$root" archive "$revision" | tar -x -C "$work/base"
    { cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release &&
        cmake --build "$work/base/build" -j2 --target morrowd; } >>"$work/build.log" 2>&1 ||
        { cat "$work/build.log" >&2; exit 1; }
    baseline=$work/base/build/morrowd/morrowd
fi
morrowset=$build/morrowset

# One store of $events wake events, 3153 s apart from 2040, copied for each.
template=$work/template.db
seq 0 $((events - 1)) | awk '{printf "@%.0f\n", 2208988800 + $1 * 3153}' |
    TZ=UTC date -f - '+wake%n%Y-%m-%d %H:%M:%S' | tr '\n' '\0' |
    MORROW_STORE=$template TZ=UTC xargs -0 -n 1000 "$morrowset" -n bench

# start NAME MORROWD: a service on its own copy; its pid in $started.
start() {
    local dir=$work/$1
    mkdir -p "$dir/sys/class/rtc/rtc0/device/power"
    echo 0 >"$dir/sys/class/rtc/rtc0/since_epoch"
    : >"$dir/sys/class/rtc/rtc0/wakealarm"
    cp "$template" "$dir/schedule.db"
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/no-bus MORROW_STORE=$dir/schedule.db "$2" --sysfs "$dir/sys" \
        --runtime-dir "$dir" --suspend-command /bin/true --poweroff-command /bin/true 2>/dev/null &
    started=$!
    services+=("$started")
}
# CPU time (ns, from the scheduler) and context switches of a process so far.
ticks() { awk '{print $1}' "/proc/$1/schedstat"; }
switches() { awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}' "/proc/$1/status"; }

start new "$build/morrowd/morrowd"
new=$started
start old "$baseline"
old=$started
sleep 3
hz=1000000000

# Idle: both at once, over the same seconds.
before=("$(ticks "$old")" "$(switches "$old")" "$(ticks "$new")" "$(switches "$new")")
sleep "$idle"
after=("$(ticks "$old")" "$(switches "$old")" "$(ticks "$new")" "$(switches "$new")")
idle_line() {
    awk -v t="$2" -v s="$3" -v hz="$hz" -v secs="$idle" -v name="$1" \
        'BEGIN { printf "%-10s idle: %.1f ms CPU, %d context switches over %d s\n", name, t / hz * 1000, s, secs }'
}
echo "morrowd CPU, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $events events$($smoke && echo ', smoke run')"
idle_line "$revision" $((after[0] - before[0])) $((after[1] - before[1]))
idle_line "this tree" $((after[2] - before[2])) $((after[3] - before[3]))

# Per change: the same change to each store in turn, each given 2 s to
# plan and to look again at what was published.
old_cpu=0 new_cpu=0
for ((i = 0; i < changes; i++)); do
    for which in old new; do
        pid=${!which}
        t0=$(ticks "$pid")
        MORROW_STORE=$work/$which/schedule.db "$morrowset" -n bench wake "+$((i + 10)) +0"
        sleep 2
        t1=$(ticks "$pid")
        eval "${which}_cpu=\$((${which}_cpu + t1 - t0))"
    done
done
for which in old new; do
    name=$([[ $which == old ]] && echo "$revision" || echo "this tree")
    awk -v t="$(eval echo "\$${which}_cpu")" -v n="$changes" -v hz="$hz" -v name="$name" \
        'BEGIN { printf "%-10s per change: %.1f ms CPU (%d changes)\n", name, t / hz / n * 1000, n }'
done

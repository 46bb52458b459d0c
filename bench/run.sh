#!/bin/bash
# The programs timed side by side with what they are held against, on a
# temporary store on disk; each ratio is printed with its goal, then the
# peak memory of the two runs over the whole list, then the
# micro-benchmarks. Only ratios within one run mean anything: the figures
# move from run to run and machine to machine.
#
#     bench/run.sh [--smoke] [BUILD_DIR]
#
# BUILD_DIR (default build-bench at the top of the repository) is
# configured with MORROW_BENCH=ON and built. --smoke runs everything once
# or twice over a short list: it fails when something does not run, never
# on a figure.
set -euo pipefail

smoke=false
if [[ ${1:-} == --smoke ]]; then
    smoke=true
    shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}

for tool in cmake hyperfine sqlite3 at atq atrm /usr/bin/time systemd-analyze; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench: $tool is missing (Debian: cmake hyperfine sqlite3 at time systemd)" >&2
        exit 1
    fi
done

if $smoke; then
    events=200 runs=2 set_runs=20 list_runs=3 warmup=1 micro=(--events=100 --benchmark_min_time=0.001)
    plan=(--events=100 --rules=20 --benchmark_min_time=0.001)
else
    events=10000 runs=3 set_runs=100 list_runs=20 warmup=3 micro=() plan=()
fi

# On disk: a store on tmpfs would leave the commits' syncs out.
work=$(mktemp -d -p "${BENCH_TMPDIR:-/var/tmp}" morrow-bench.XXXXXX)
if [[ $(stat -f -c %T "$work") == tmpfs ]]; then
    echo "bench: $work is on tmpfs; set BENCH_TMPDIR to a directory on disk" >&2
    rm -rf "$work"
    exit 1
fi

queue=y
started_atd=false
cleanup() {
    atq -q "$queue" | awk '{print $1}' | xargs -r atrm
    if $started_atd && [[ -f /run/atd.pid ]]; then
        kill "$(cat /run/atd.pid)"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The compiler's output is shown only when the build fails.
configure=(-DMORROW_BENCH=ON)
[[ -f $build/CMakeCache.txt ]] || configure+=(-DCMAKE_BUILD_TYPE=Release)
if ! { cmake -S "$root" -B "$build" "${configure[@]}" &&
    cmake --build "$build" -j2 --target morrowset morrowclear morrowlist morrowrepeat morrowd sqlite_floor micro_bench \
        plan_bench; } \
    >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
fi
morrowset=$build/morrowset
morrowclear=$build/morrowclear
morrowlist=$build/morrowlist
morrowrepeat=$build/morrowrepeat
morrowd=$build/morrowd/morrowd
floor=$build/bench/sqlite_floor

# at hands its job to atd, and costs what it costs with atd there to take it.
if ! pgrep -x atd >/dev/null; then
    if [[ $(id -u) == 0 ]] && command -v atd >/dev/null; then
        atd
        started_atd=true
    else
        echo "bench: atd is not running; at queues its jobs without it" >&2
    fi
fi

# hyperfine, its warnings about noise kept back unless it fails.
timed() {
    if ! hyperfine -N --style none "$@" >/dev/null 2>"$work/hyperfine.log"; then
        cat "$work/hyperfine.log" >&2
        exit 1
    fi
}

# The medians of a hyperfine JSON export, in the order of its commands.
medians() {
    grep -o '"median": *[0-9.e+-]*' "$1" | awk '{print $2}'
}

# ratio NAME A B GOAL: prints A/B and whether it is within GOAL.
ratio() {
    awk -v name="$1" -v a="$2" -v b="$3" -v goal="$4" 'BEGIN {
        r = int(a / b * 100 + 0.5) / 100
        printf "%-46s %6.2fx  goal <= %.1fx  %s\n", name, r, goal, r <= goal ? "met" : "MISSED"
    }'
}

# Events 3153 s apart through 2040 (past the last change that zone files
# list), made by morrowset itself.
template=$work/template.db
seq 0 $((events - 1)) | awk '{printf "@%.0f\n", 2208988800 + $1 * 3153}' |
    TZ=UTC date -f - '+wake%n%Y-%m-%d %H:%M:%S' | tr '\n' '\0' |
    MORROW_STORE=$template TZ=UTC xargs -0 -n 1000 "$morrowset" -n bench
sqlite3 "$template" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
restore=$work/restore
# A copy is a new file, whose list root publishes the first time it reads
# it: done here, so that no timed run pays for it.
cat >"$restore" <<EOF
#!/bin/sh
rm -f "\$1" "\$1-wal" "\$1-shm" "\$1-lock" "\$1-list" "\$1-rules" && cp "$template" "\$1" &&
    MORROW_STORE="\$1" "$morrowlist" >/dev/null
EOF
chmod +x "$restore"

echo "morrow benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $events events$($smoke && echo ', smoke run')"
echo

# Scheduling one event, on a store that holds the list. at reads its job
# from a file rather than a pipe, so that no shell is timed.
printf 'true\n' >"$work/job"
# SQLite alone adding one event to a copy of the same store shows what one
# durable commit costs a new process here.
"$restore" "$work/set.db"
"$restore" "$work/floor-set.db"
MORROW_STORE=$work/set.db timed --warmup "$warmup" --runs "$set_runs" --export-json "$work/set.json" \
    /bin/true "$morrowset -n bench wake 5" "at -q $queue -f $work/job now + 1 hour" "$floor --insert $work/floor-set.db"
mapfile -t set_times < <(medians "$work/set.json")

# Cancelling every event, one durable commit each, against SQLite alone
# doing the same on a copy of the same file.
MORROW_STORE=$work/clear.db timed --runs "$runs" \
    --prepare "$restore $work/clear.db" --prepare "$restore $work/floor.db" \
    --export-json "$work/clear.json" "$morrowclear all" "$floor $work/floor.db"
mapfile -t clear_times < <(medians "$work/clear.json")

# Listing every event as JSON in a zone with daylight saving time, against
# sqlite3 printing the same rows of the same file.
"$restore" "$work/list.db"
listed=$(MORROW_STORE=$work/list.db TZ=Europe/Berlin "$morrowlist" --json | grep -c '"eventtype"')
if [[ $listed != "$events" ]]; then
    echo "bench: morrowlist listed $listed events of $events" >&2
    exit 1
fi
query='SELECT eventtype, scheduledby, time FROM event ORDER BY time, seq'
MORROW_STORE=$work/list.db TZ=Europe/Berlin timed --warmup "$warmup" --runs "$list_runs" \
    --export-json "$work/list.json" "$morrowlist --json" "sqlite3 -json $work/list.db '$query'"
mapfile -t list_times < <(medians "$work/list.json")

# The same listing by a user who may not open the database, who reads the
# published list: setpriv alone beside it shows what the switch costs.
nobody_times=()
if [[ $(id -u) == 0 ]]; then
    chmod 755 "$work"
    as_nobody="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
    MORROW_STORE=$work/list.db TZ=Europe/Berlin timed --warmup "$warmup" --runs "$list_runs" \
        --export-json "$work/list-nobody.json" "$as_nobody $morrowlist --json" "$as_nobody /bin/true"
    mapfile -t nobody_times < <(medians "$work/list-nobody.json")
fi

# A calendar's next instants, and adding a rule with it to a store that
# holds the list, against systemd's own reading of the same expression.
calendar='Mon..Fri 07:00 Europe/Berlin'
timed --warmup "$warmup" --runs "$list_runs" --export-json "$work/next.json" \
    "$morrowrepeat --next -c 5 --from @1797408000 '$calendar'" \
    "systemd-analyze calendar --iterations=5 --base-time=@1797408000 '$calendar'"
mapfile -t next_times < <(medians "$work/next.json")
"$restore" "$work/repeat.db"
MORROW_STORE=$work/repeat.db timed --warmup "$warmup" --runs "$list_runs" --export-json "$work/repeat.json" \
    --prepare "$morrowrepeat --remove all" "$morrowrepeat -n bench wake '$calendar'" \
    --prepare true "systemd-analyze calendar '$calendar'"
mapfile -t repeat_times < <(medians "$work/repeat.json")

# The service's CPU time per change to a list of $events events: each
# change wakes it once to read the list and plan, and once more a little
# later to check that it was published.
"$restore" "$work/service.db"
mkdir -p "$work/sys/class/rtc/rtc0/device/power"
echo 0 >"$work/sys/class/rtc/rtc0/since_epoch"
: >"$work/sys/class/rtc/rtc0/wakealarm"
# Nothing of the machine's: no system bus (its logind takes no lock), login
# records and nologin of the run's own, commands that do nothing.
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus MORROW_STORE=$work/service.db "$morrowd" --sysfs "$work/sys" \
    --runtime-dir "$work" --suspend-command /bin/true --poweroff-command /bin/true 2>/dev/null &
service=$!
cpu() { awk '{print $14 + $15}' "/proc/$service/stat"; }
sleep 2
changes=$($smoke && echo 5 || echo 20)
before=$(cpu)
for ((i = 0; i < changes; i++)); do
    MORROW_STORE=$work/service.db "$morrowset" -n bench wake "+$((i + 10)) +0"
    sleep 2
done
after=$(cpu)
kill "$service"
wait "$service" || true

ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
echo "medians: /bin/true $(ms "${set_times[0]}"), morrowset $(ms "${set_times[1]}"), at $(ms "${set_times[2]}"), SQLite one commit $(ms "${set_times[3]}")"
echo "         morrowclear all $(ms "${clear_times[0]}"), SQLite floor $(ms "${clear_times[1]}")"
echo "         morrowlist --json $(ms "${list_times[0]}"), sqlite3 -json $(ms "${list_times[1]}")"
if ((${#nobody_times[@]})); then
    echo "         morrowlist --json as nobody $(ms "${nobody_times[0]}"), setpriv alone $(ms "${nobody_times[1]}")"
fi
echo "         morrowrepeat --next $(ms "${next_times[0]}"), adding a rule $(ms "${repeat_times[0]}"), systemd-analyze calendar $(ms "${next_times[1]}")"
awk -v t="$((after - before))" -v n="$changes" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "         morrowd CPU per change %.1f ms (%d changes)\n", t / hz / n * 1000, n }'
echo
ratio "morrowset -n bench wake 5 / /bin/true" "${set_times[1]}" "${set_times[0]}" 2.0
ratio "morrowset -n bench wake 5 / at now + 1 hour" "${set_times[1]}" "${set_times[2]}" 0.5
awk -v a="${set_times[1]}" -v b="${set_times[3]}" 'BEGIN {
    printf "%-46s %6.2fx  (no goal: what SQLite alone needs)\n", "morrowset -n bench wake 5 / SQLite one commit", int(a / b * 100 + 0.5) / 100
}'
ratio "morrowclear all / SQLite floor" "${clear_times[0]}" "${clear_times[1]}" 1.5
ratio "morrowlist --json / sqlite3 -json" "${list_times[0]}" "${list_times[1]}" 1.0
ratio "morrowrepeat --next / systemd-analyze calendar" "${next_times[0]}" "${next_times[1]}" 1.0
ratio "morrowrepeat (add) / systemd-analyze calendar" "${repeat_times[0]}" "${repeat_times[1]}" 1.0

# Peak resident memory over the whole list.
peak() {
    local kib name="peak RSS ${2##*/} ${*:3}"
    kib=$(MORROW_STORE=$1 TZ=Europe/Berlin /usr/bin/time -f %M "${@:2}" 2>&1 >/dev/null | tail -n 1)
    awk -v name="$name" -v kib="$kib" 'BEGIN {
        printf "%-46s %6.1f MiB  goal < 32 MiB  %s\n", name, kib / 1024, kib < 32 * 1024 ? "met" : "MISSED"
    }'
}
"$restore" "$work/clear.db"
peak "$work/clear.db" "$morrowclear" all
peak "$work/list.db" "$morrowlist" --json
echo

"$build/bench/micro_bench" "${micro[@]}"
echo
"$build/bench/plan_bench" "${plan[@]}"

#!/usr/bin/env bash
# Runs libFuzzer programs for a bounded time each and fails when any of them crashes, leaks,
# takes too long over one input, runs out of memory or leaves files in its temporary folder.
#
#   run_targets.sh --source DIR --work DIR [--seconds N] [--jobs N] PROGRAM...
#
# Every target is seeded from the project's own sample and test files: examples/, every
# testdata folder of the source tree, and fuzz/seeds/<target>/ (the regression cases of crashes
# that were mended). Target NAME runs in WORK/NAME/ with a fresh corpus (the inputs it finds
# that raise coverage; never copied into the source tree), its log, its reproducers and its own
# temporary, runtime and configuration folders. A fixed seed and a fresh corpus make a run
# repeatable; only the number of executions in the time allowed differs between machines.
# Targets run side by side, --jobs (or $QS_FUZZ_JOBS, else one per processor) at a time: one
# line per target as it ends, then each failure with its reproducer and the log's report.
set -uo pipefail

# libFuzzer's own limits for one input: a reader of a few kilobytes that takes seconds is
# stuck, and one that needs gigabytes trusts a count it should have bounded.
readonly INPUT_TIMEOUT_S=10
readonly RSS_LIMIT_MB=2048

usage() {
  echo "usage: $0 --source DIR --work DIR [--seconds N] [--jobs N] PROGRAM..." >&2
  exit 2
}

source_dir=
work=
seconds=15
jobs=${QS_FUZZ_JOBS:-}
programs=()
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    -*) usage ;;
    *) programs+=("$1"); shift ;;
  esac
done
[ -n "$source_dir" ] && [ -n "$work" ] && [ ${#programs[@]} -gt 0 ] || usage
[ -n "$jobs" ] && [ "$jobs" -gt 0 ] 2>/dev/null || jobs=$(nproc)
if (( BASH_VERSINFO[0] < 5 || (BASH_VERSINFO[0] == 5 && BASH_VERSINFO[1] < 1) )); then
  echo "$0: needs bash 5.1 or later (wait -n -p)" >&2
  exit 2
fi
source_dir=$(cd "$source_dir" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)

# The project's sample and test files, shared by every target.
common_seeds=("$source_dir/examples")
while IFS= read -r -d '' dir; do
  common_seeds+=("$dir")
done < <(find "$source_dir" \( -name '.*' -o -name 'build*' \) -prune -o \
              -type d -name testdata -print0 | sort -z)

# Runs one target; leaves its summary line in DIR/result and, when it failed, the account of
# the failure in DIR/failure.
run_one() {
  local program
  program=$(realpath "$1")
  local name dir
  name=$(basename "$program")
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir"/{corpus,artifacts,tmp,run,config,ramps,install}
  local seeds=("${common_seeds[@]}")
  [ -d "$source_dir/fuzz/seeds/$name" ] && seeds+=("$source_dir/fuzz/seeds/$name")

  # -close_fd_mask=3 keeps the readers' own messages out of the log; libFuzzer's output and
  # the sanitizers' reports still reach it.
  env TZ=UTC TMPDIR="$dir/tmp" XDG_RUNTIME_DIR="$dir/run" QS_CONFIG_DIR="$dir/config" \
      QS_RAMPS_DIR="$dir/ramps" QS_INSTALL_DIR="$dir/install" \
      UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
      "$program" -seed=1 -max_total_time="$seconds" -timeout="$INPUT_TIMEOUT_S" \
      -rss_limit_mb="$RSS_LIMIT_MB" -print_final_stats=1 -close_fd_mask=3 \
      -artifact_prefix="$dir/artifacts/" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
  local rc=$?

  local status execs cov ft corpus
  status=$(grep -E '^#[0-9]+.* cov: ' "$dir/log" | tail -n 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -E -n 's/^#([0-9]+).*/\1/p' <<<"$status")
  cov=$(sed -E -n 's/.* cov: ([0-9]+).*/\1/p' <<<"$status")
  ft=$(sed -E -n 's/.* ft: ([0-9]+).*/\1/p' <<<"$status")
  corpus=$(find "$dir/corpus" -type f | wc -l)

  local reproducer kind result
  reproducer=$(sed -n 's/.*Test unit written to //p' "$dir/log" | tail -n 1)
  if [ -n "$reproducer" ]; then
    kind=$(basename "$reproducer")
    kind=${kind%%-*}
  fi
  local left
  left=$(find "$dir/tmp" -mindepth 1 -maxdepth 1 | head -n 5)
  if [ $rc -ne 0 ] && [ -n "$reproducer" ]; then
    result="FAILED: $kind, reproducer $reproducer"
  elif [ $rc -ne 0 ]; then
    result="FAILED: exit status $rc, no reproducer"
  elif [ -n "$left" ]; then
    result="FAILED: left files in its temporary folder"
  else
    result=ok
  fi
  printf '%-24s %10s execs  cov %6s  ft %7s  corpus %5s  %s\n' "$name" "${execs:-?}" \
    "${cov:-?}" "${ft:-?}" "$corpus" "$result" >"$dir/result"
  [ "$result" = ok ] && return 0

  {
    echo "---- $name: $result"
    if [ -n "$reproducer" ]; then
      echo "     run again: $program $reproducer"
    fi
    if [ $rc -eq 0 ]; then
      echo "     left behind in $dir/tmp:"
      sed 's/^/       /' <<<"$left"
    else
      # The sanitizer's or libFuzzer's report, from its first line to its summary, without
      # the frames of libFuzzer's own loop and the C start-up; else the end of the log (a
      # target that failed before fuzzing began).
      local report
      report=$(sed -n -E '/^==[0-9]+== ?ERROR|^ERROR: libFuzzer|runtime error:/,/^SUMMARY: /p' \
                 "$dir/log" | grep -v -E '^ +#[0-9]+ .* in (fuzzer::|__libc_start|_start |main )' |
               head -n 60)
      [ -n "$report" ] || report=$(tail -n 20 "$dir/log")
      echo "$report"
    fi
    echo "     log: $dir/log"
  } >"$dir/failure"
  return 1
}

pids=()
declare -A name_of=()
trap 'kill "${pids[@]}" 2>/dev/null; exit 130' INT TERM

# Waits for one running target and prints its line.
reap() {
  local pid
  wait -n -p pid
  echo "$(<"$work/${name_of[$pid]}/result")"
  unset "name_of[$pid]"
  local rest=()
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || rest+=("$p"); done
  pids=("${rest[@]}")
}

start=$SECONDS
echo "fuzzing ${#programs[@]} targets for ${seconds} s each, $jobs at a time; seeds from" \
     "${common_seeds[*]#"$source_dir/"} and fuzz/seeds/<target>"
for program in "${programs[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do reap; done
  run_one "$program" &
  pids+=($!)
  name_of[$!]=$(basename "$program")
done
while [ ${#pids[@]} -gt 0 ]; do reap; done

failed=0
for program in "${programs[@]}"; do
  failure=$work/$(basename "$program")/failure
  if [ -f "$failure" ]; then
    cat "$failure"
    failed=$((failed + 1))
  fi
done
echo "fuzz: ${#programs[@]} targets, $failed failed, $((SECONDS - start)) s"
[ $failed -eq 0 ]

#!/bin/sh
# fuzz/run.sh SECONDS [TARGET...]
#
# Builds the libFuzzer targets in their own build folder (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer on every library) and runs
# each target for SECONDS, starting from its seed corpus in fuzz/corpus/TARGET.
# Prints one line per target with its executions, and exits non-zero when any
# target found an input that breaks a property, crashes, hangs or runs out of
# memory; that input is kept in BUILD/fuzz-artifacts/TARGET/.
#
# Environment:
#   CVPM_FUZZ_BUILD  build folder (default: build-fuzz next to this folder)
#   CVPM_FUZZ_FORK=1 keep fuzzing after a failing input (libFuzzer's fork
#                    mode), for long runs that should collect every failure
set -eu

duration=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${CVPM_FUZZ_BUILD:-$root/build-fuzz}
all="fuzz_index_line fuzz_package_record fuzz_index fuzz_files_list fuzz_journal fuzz_template fuzz_wrap"
targets=${*:-$all}

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCVPM_FUZZ=ON -DCVPM_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    >"$build/fuzz-configure.log" 2>&1 || { cat "$build/fuzz-configure.log"; exit 1; }
cmake --build "$build" --target cvpm_fuzzers -j2 >"$build/fuzz-build.log" 2>&1 ||
    { tail -50 "$build/fuzz-build.log"; exit 1; }

# Inputs longer than this are not generated. The JSON readers get room for
# deep nesting and long texts; the line readers need little.
max_len_of() {
    case $1 in
        fuzz_index|fuzz_package_record|fuzz_template) echo 262144 ;;
        *) echo 4096 ;;
    esac
}

failed=0
for t in $targets; do
    work="$build/fuzz-corpus/$t"
    artifacts="$build/fuzz-artifacts/$t/"
    log="$build/fuzz-logs/$t.log"
    rm -rf "$artifacts"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    set -- -max_total_time="$duration" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -max_len="$(max_len_of "$t")" -artifact_prefix="$artifacts" -dict="$here/json.dict"
    [ "${CVPM_FUZZ_FORK:-0}" = 1 ] && set -- "$@" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
    # Seeds too large to keep in the tree: a record whose text member holds
    # arrays nested 100,000 deep (a 200 KB index). They go to the work corpus.
    case $t in
        fuzz_index|fuzz_package_record)
            awk -v t="$t" 'BEGIN {
                d = ""; for (i = 0; i < 100000; i++) d = d "["; e = d; gsub(/\[/, "]", e)
                r = "{\"_id\":1,\"name\":\"deep\",\"description\":" d e "}"
                printf "%s", (t == "fuzz_index" ? "[" r "]" : r) }' >"$work/generated_deep_nesting" ;;
    esac
    # New inputs go to the work corpus; the seeds in the tree stay as they are.
    status=0
    "$build/fuzz/$t" "$@" "$work" "$here/corpus/$t" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # Fork mode reports totals on its status lines ("#RUNS: cov: ...").
    [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\):.*/\1/p' "$log" | tail -1)
    found=$(find "$artifacts" -type f | wc -l)
    if [ "$status" -eq 0 ] && [ "$found" -eq 0 ]; then
        echo "$t: ${runs:-0} executions in ${duration} s, nothing found"
    else
        failed=1
        echo "$t: ${runs:-0} executions in ${duration} s, FOUND $found failing input(s) in $artifacts (log: $log)"
        grep -m3 -E "property failed|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer" "$log" | sed 's/^/    /' || true
    fi
done
exit $failed

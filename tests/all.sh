#!/usr/bin/env bash
# make test: every phase of the suite in turn, each one a make target whose whole output goes to
# LOG_DIR/TARGET.log. A line per phase as it starts and its result when it ends, then a table
# of all of them, and for a failed phase its log and the command that runs it again. Counts are
# what ctest and the deployment checks reported; a phase that failed without naming a failed
# test counts as one failure. Exits 1 when any phase failed. V=1 also shows each phase's
# output as it runs.

set -uo pipefail
cd "$(dirname "$0")/.."
log_dir=${LOG_DIR:-build-logs}
mkdir -p "$log_dir"
make=(${MAKE:-make} --no-print-directory)

# title|make target; the first two must pass for the others to run.
phases=(
    "packages|test-deps"
    "build|build"
    "unit + end-to-end tests|check"
    "AddressSanitizer + UBSan|test-asan"
    "ThreadSanitizer|test-tsan"
    "stress|stress"
    "Windows build under Wine|test-windows"
    "container image|test-image"
    "deployment|test-deploy"
)
count=${#phases[@]}

# counts LOG: "passed failed skipped" from ctest's summaries and the checks' ok/FAIL/skip lines,
# or "- - -" when the log has neither.
counts() {
    awk '
        /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+/ {
            seen = 1; ctest_failed += $4; ctest_total += $NF }
        /^The following tests did not run:/ { in_skipped = 1; next }
        in_skipped && /\(Skipped\)$/ { ctest_skipped++; next }
        { in_skipped = 0 }
        /^ *ok    / { seen = 1; ok++ }
        /^ *FAIL  / { seen = 1; failed++ }
        /^ *skip  / { seen = 1; skipped++ }
        END {
            if (!seen) { print "- - -"; exit }
            print ctest_total - ctest_failed - ctest_skipped + ok, ctest_failed + failed,
                ctest_skipped + skipped }
    ' "$1"
}
duration() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

echo "make test: ${count} phases; each one's output goes to $log_dir/TARGET.log" \
    "(V=1 shows it as it runs)"
results=() failed_phases=() total_passed=0 total_failed=0 total_skipped=0 started_all=$SECONDS
stop_after=""
for i in "${!phases[@]}"; do
    title=${phases[i]%%|*}
    target=${phases[i]#*|}
    log="$log_dir/$target.log"
    if [[ -n $stop_after ]]; then
        results+=("$title|not run|-|-|-|-")
        continue
    fi
    started=$SECONDS
    if [[ ${V:-} == 1 ]]; then
        echo "[$((i + 1))/$count] $title (make $target)"
        "${make[@]}" "$target" 2>&1 | tee "$log"
        status=${PIPESTATUS[0]}
    else
        printf '[%d/%d] %s … ' $((i + 1)) "$count" "$title"
        "${make[@]}" "$target" >"$log" 2>&1
        status=$?
    fi
    took=$((SECONDS - started))
    read -r passed failed skipped < <(counts "$log")
    if ((status != 0)) && [[ $failed == - || $failed == 0 ]]; then failed=1; fi
    [[ $passed == - ]] || total_passed=$((total_passed + passed))
    [[ $failed == - ]] || total_failed=$((total_failed + failed))
    [[ $skipped == - ]] || total_skipped=$((total_skipped + skipped))

    if ((status == 0)); then
        result=ok
        if [[ $passed != - ]]; then
            summary="$passed passed, $failed failed, $skipped skipped"
        elif [[ $target == test-deps ]]; then
            summary=$(awk '/done, [0-9]+ packages/ {
                    for (f = 2; f <= NF; f++) if ($f == "packages") n += $(f - 1) }
                END { print n ? n " installed" : "nothing to install" }' "$log")
        else
            summary=done
        fi
        echo "$summary ($(duration "$took"))"
    else
        result=FAILED
        failed_phases+=("$title|$log|make $target")
        echo "FAILED ($(duration "$took"))"
        # What failed: ctest's list of failed tests, the checks that failed, or the log's end.
        details=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" |
            grep -v '^Errors while running CTest')
        [[ -n $details ]] || details=$(grep -E '^ *FAIL  ' "$log")
        [[ -n $details ]] || details=$(tail -n 20 "$log")
        echo "$details" | sed 's/^/      /'
        echo "      log: $log"
        echo "      re-run: make $target"
        [[ $target == test-deps || $target == build ]] && stop_after=$target
    fi
    results+=("$title|$result|$passed|$failed|$skipped|$(duration "$took")")
done

echo
printf '%-28s %-8s %7s %7s %8s %7s\n' phase result passed failed skipped time
for row in "${results[@]}"; do
    IFS='|' read -r title result passed failed skipped took <<<"$row"
    printf '%-28s %-8s %7s %7s %8s %7s\n' "$title" "$result" "$passed" "$failed" "$skipped" "$took"
done
printf '%-28s %-8s %7s %7s %8s %7s\n' total "" "$total_passed" "$total_failed" \
    "$total_skipped" "$(duration $((SECONDS - started_all)))"
echo
for row in "${failed_phases[@]}"; do
    IFS='|' read -r title log command <<<"$row"
    echo "FAILED: $title; read $log, run again with: $command"
done
[[ -z $stop_after ]] || echo "the phases after $stop_after did not run: it has to pass first"
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
((${#failed_phases[@]} == 0))

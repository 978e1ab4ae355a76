# The test groups of `make test`, each run the same way by scripts/test.sh and scripts/soak.sh. Sourced, from the
# checkout's root, after everything is installed and built.
#
#   run_group NAME [CTEST_ARGS...]
#     unit      the C++ tests that own nothing shared, side by side (CTest: neither label e2e nor gateway)
#     e2e       the real host with fakes (label e2e, without those also labelled gateway)
#     gateway   the real gateway (label gateway: the fixture, its tests, the live-link benchmark's short mode)
#     realhost  e2e and gateway in one CTest run, as `make test` runs them
#     LABEL     any other CTest label, in one desktop pool the same way
#     page      the page suite in Chromium (node's test runner; CTEST_ARGS are not used)
#
# The real-host groups run in MIREO_DESKTOPS desktops side by side (default 2; scripts/desktop-session.sh --pool):
# each test owns a desktop while it runs, the gateway's tests take the gateway one at a time (RESOURCE_LOCK), and
# CTest runs one more test than there are desktops, so that a test that needs no desktop (the gateway's start)
# does not hold one back.

mireo_desktops=${MIREO_DESKTOPS:-2}

# The page suite: every test file in its own process, two at a time (each file has its own browser and server).
mireo_page_tests=(tests/page/)

# Each CTest group's run is judged afterwards by scripts/suite-check.mjs: its passed, failed and skipped tests in
# one line, a failure when a test written in one of its executables was run by no CTest test, and with CI=true a
# failure when a real-host or real-gateway test was skipped. What the phase table should say of the group ("ok",
# "ok, 3 of 120 SKIPPED: why", "SKIPPED: why") goes to the file MIREO_PHASE_SUMMARY names, when it names one.
run_group() {
  local name=$1 status=0 junit tests passed failed skipped todo
  shift
  mkdir -p build/logs
  junit=$PWD/build/logs/$name.junit.xml
  rm -f "$junit"
  case $name in
    page)
      # Its counts come from a TAP copy of the run's report (the terminal keeps node's usual reporter).
      local tap=$PWD/build/logs/page.tap shown=tap counts
      [ -t 1 ] && shown=spec
      rm -f "$tap"
      node --test --test-concurrency=2 --test-reporter="$shown" --test-reporter-destination=stdout \
        --test-reporter=tap --test-reporter-destination="$tap" "${mireo_page_tests[@]}" || status=$?
      counts=$(awk '/^# (tests|pass|fail|skipped|todo) [0-9]+$/ {c[$2] = $3} END {
                 printf "%d %d %d %d %d", c["tests"], c["pass"], c["fail"], c["skipped"], c["todo"] }' "$tap" 2>/dev/null)
      read -r tests passed failed skipped todo <<<"${counts:-0 0 0 0 0}"
      echo "page: $passed passed, $failed failed, $((skipped + todo)) skipped"
      if [ "$((skipped + todo))" -gt 0 ] && [ -n "${MIREO_PHASE_SUMMARY:-}" ]; then
        echo "ok, $((skipped + todo)) of $tests SKIPPED" >"$MIREO_PHASE_SUMMARY"
      fi
      return "$status" ;;
    unit)
      set -- -LE 'e2e|gateway' "$@"
      ctest --test-dir build -j"$(($(nproc) * 2))" --timeout 300 --output-on-failure --output-junit "$junit" "$@" ||
        status=$? ;;
    *)
      local labels=(-L "$name")
      [ "$name" = e2e ] && labels=(-L e2e -LE gateway)
      [ "$name" = realhost ] && labels=(-L 'e2e|gateway')
      set -- "${labels[@]}" "$@"
      # shellcheck disable=SC2016
      scripts/desktop-session.sh --pool "$mireo_desktops" bash -c \
        'ctest --test-dir build --resource-spec-file "$MIREO_DESKTOP_POOL/resources.json" "$@"' ctest \
        -j"$((mireo_desktops + 1))" --timeout 300 --output-on-failure --output-junit "$junit" "$@" || status=$? ;;
  esac
  node scripts/suite-check.mjs "$name" "$junit" "${MIREO_PHASE_SUMMARY:-build/logs/$name.summary}" "$@" ||
    { [ "$status" = 0 ] && status=1; }
  return "$status"
}

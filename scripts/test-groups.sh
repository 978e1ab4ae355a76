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

run_group() {
  local name=$1
  shift
  case $name in
    unit)
      ctest --test-dir build -LE 'e2e|gateway' -j"$(($(nproc) * 2))" --timeout 300 --output-on-failure "$@" ;;
    page)
      node --test --test-concurrency=2 "${mireo_page_tests[@]}" ;;
    *)
      local labels=(-L "$name")
      [ "$name" = e2e ] && labels=(-L e2e -LE gateway)
      [ "$name" = realhost ] && labels=(-L 'e2e|gateway')
      # shellcheck disable=SC2016
      scripts/desktop-session.sh --pool "$mireo_desktops" bash -c \
        'ctest --test-dir build --resource-spec-file "$MIREO_DESKTOP_POOL/resources.json" "$@"' ctest \
        "${labels[@]}" -j"$((mireo_desktops + 1))" --timeout 300 --output-on-failure "$@" ;;
  esac
}

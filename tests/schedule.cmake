# The suite's schedule, read by ctest for the discovered tests of each program (named in
# halvestra_scheduled_tests; see halvestra_discover_tests in CMakeLists.txt): what each test costs
# the machine, so that a parallel run starts the longest first and never runs more browsers at
# once than the cores carry, and how long it may take. A fresh build tree has no measured costs;
# after a run ctest keeps them in Testing/Temporary/CTestCostData.txt and uses them for a test
# whose row leaves its cost open.
#
# One row per kind of test: a regular expression over the test's name, then
#   processors  the cores it keeps busy while it runs, measured as its processor time over its
#               wall-clock time on two cores: an agent under the sanitizers with a Chromium beside
#               it keeps about one busy (0.9 on average over the browser tests, a crash row of a
#               publication over three Chromium targets 0.8 to 1.4), since much of a browser
#               test's time goes to waiting on the browser, the disk and the processes it stops.
#               Only the tests measured at one and a half or more count two;
#   cost        its seconds on a quiet 15-core machine; only the order it gives matters;
#   timeout     its limit in seconds: eight to ten times its cost (a machine four times slower,
#               kept busy by as much again; wall-clock time a test waits out counts once), and
#               never below 300, which is above the outer bound of the tests' own waits
#               (tests/support/waits.h), so that a test says what it waited for.
# The first row that matches decides; "-" keeps what the test's discovery gave it (one
# processor). Costs and limits come from measured runs: a row whose tests grow is measured again,
# not guessed.
set(halvestra_schedule
  # name                                                                         processors cost timeout
  # Every registration and creation through a front hashes the browser executable again.
  "^BatchRecoveryFrontsBrowserTest\\."                                          -          70   900
  # Waits out a permit's sixty seconds of wall-clock time.
  "^CurrentCookieRuns\\.APermitDoesNotOutliveItsSixtySeconds$"                 -          62   300
  "^Refusals/BatchGateRefusalBrowserTest\\..*/aFinalGateRecordPastTheSecret"    -          36   600
  "^Rows/BatchPublicationCrashBrowserTest\\."                                   -          25   600
  "^Targets/BatchPublicationTargetCountTest\\."                                 -          25   600
  "^(BatchRecoveryRestoreBrowserTest|Plans/BatchPublicationPlanTest)\\."        -          20   600
  "^(BatchPublicationTargetsBrowserTest|BatchPublicationBrowserTest)\\."        -          20   600
  # Fills a cache of about a thousand entries and clears, restores and resolves it.
  "^OpenFileLimitBrowserTest\\."                                              -          46   450
  "^(Checkpoints/|Markers/|Points/|Refusals/|CookieJsonV2ImportE2E\\.)"        -          15   300
  "^BatchPublicationUpload\\."                                                  -          18   300
  # Measured at one and a half processors or more.
  "^(WindowLayoutX|ChromiumCookieWrite|RepeatedRequestsE2E)\\."                2          -    300
  "."                                                                            -          -    300
)

list(LENGTH halvestra_schedule halvestra_schedule_length)
foreach(halvestra_test IN LISTS halvestra_scheduled_tests)
  if(halvestra_scheduled_labels)
    set_tests_properties("${halvestra_test}" PROPERTIES LABELS "${halvestra_scheduled_labels}")
  endif()
  set(halvestra_at 0)
  while(halvestra_at LESS halvestra_schedule_length)
    math(EXPR halvestra_next "${halvestra_at} + 4")
    list(SUBLIST halvestra_schedule ${halvestra_at} 4 halvestra_row)
    list(GET halvestra_row 0 halvestra_pattern)
    if(halvestra_test MATCHES "${halvestra_pattern}")
      list(GET halvestra_row 1 halvestra_processors)
      list(GET halvestra_row 2 halvestra_cost)
      list(GET halvestra_row 3 halvestra_timeout)
      set(halvestra_properties TIMEOUT ${halvestra_timeout})
      if(NOT halvestra_processors STREQUAL "-")
        list(APPEND halvestra_properties PROCESSORS ${halvestra_processors})
      endif()
      if(NOT halvestra_cost STREQUAL "-")
        list(APPEND halvestra_properties COST ${halvestra_cost})
      endif()
      set_tests_properties("${halvestra_test}" PROPERTIES ${halvestra_properties})
      break()
    endif()
    set(halvestra_at ${halvestra_next})
  endwhile()
endforeach()

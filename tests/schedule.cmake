# The suite's schedule, read by ctest for the discovered tests of each program (see
# halvestra_discover_tests in CMakeLists.txt), named in halvestra_scheduled_tests: what each costs the machine,
# so that a parallel run starts the longest first and never runs more browsers at once than the
# cores carry, and how long it may take. A fresh build tree has no measured costs; after a run
# ctest keeps them in Testing/Temporary/CTestCostData.txt and uses them for a test whose row
# leaves its cost open.
#
# One row per kind of test: a regular expression over the test's name, then
#   processors  the cores it keeps busy while it runs: an agent under the sanitizers with a
#               Chromium beside it takes about two;
#   cost        its seconds on a quiet 15-core machine; only the order it gives matters;
#   timeout     its limit in seconds: about eight times its cost (a machine four times slower,
#               kept busy by as much again), and never below 300, which is above the outer bound
#               of the tests' own waits (tests/support/waits.h) so a test says what it waited for.
# The first row that matches decides; "-" keeps what the test's discovery gave it.
set(halvestra_schedule
  # name                                                                  processors cost timeout
  "^Rows/BatchPublicationCrashBrowserTest\\."                             2          25   600
  "."                                                                     -          -    300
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

# One ctest entry per test suite (fixture) of a googletest executable, rather than one per test: every
# entry starts the executable once, and an executable built with the sanitizers takes about 0.4 s of CPU
# just to start and stop. Run this way, the 432 sanitized unit tests took 131 s of CPU where one process
# per test took 294 s. The tests of one suite share a process, as they do in a plain googletest run;
# suites stay apart.
#
# corvane_gtest_suites(TARGET LABEL): after each link of TARGET, lists its tests (--gtest_list_tests) and
# writes the ctest entries "<Suite>" (running "--gtest_filter=<Suite>.*"), labelled LABEL.
set(CORVANE_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

if(CMAKE_SCRIPT_MODE_FILE)
  # Run at build time: cmake -D EXE=... -D OUT=... -D LABEL=... -P gtest_suites.cmake
  execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(text "")
  foreach(line IN LISTS lines)
    # A suite line starts in the first column: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(suite ${CMAKE_MATCH_1})
      string(APPEND text "add_test([=[${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
                         "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${LABEL}]=])\n")
    endif()
  endforeach()
  file(WRITE ${OUT}.new "${text}")
  file(RENAME ${OUT}.new ${OUT})
  return()
endif()

function(corvane_gtest_suites target label)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${out} -D LABEL=${label}
            -P ${CORVANE_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${out}
    VERBATIM)
  # Until the executable is built, ctest shows one entry that says so.
  file(WRITE ${include_file}
    "if(EXISTS [=[${out}]=])\n  include([=[${out}]=])\nelse()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

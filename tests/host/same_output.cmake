# cmake -DLUA=... -DREFERENCE=... -DCASES=file.lua -DOUT=prefix -P same_output.cmake
# Runs the cases with both interpreters; they must succeed and print the
# same bytes. The outputs stay at OUT.expected and OUT.actual for a diff.
if(NOT EXISTS ${REFERENCE})
  message(FATAL_ERROR "${REFERENCE} is missing: run tools/setup.sh")
endif()
foreach(side expected actual)
  if(side STREQUAL expected)
    set(interpreter ${REFERENCE})
  else()
    set(interpreter ${LUA})
  endif()
  execute_process(COMMAND ${interpreter} ${CASES}
    OUTPUT_FILE ${OUT}.${side} ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${interpreter} ${CASES} failed (${status}): ${errors}")
  endif()
endforeach()
file(READ ${OUT}.expected expected)
file(READ ${OUT}.actual actual)
if(NOT expected STREQUAL actual)
  message(FATAL_ERROR "${LUA} and ${REFERENCE} differ: diff ${OUT}.expected ${OUT}.actual")
endif()

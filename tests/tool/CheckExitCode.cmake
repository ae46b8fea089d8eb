# Runs COMMAND (its words joined by |) and fails unless it exits with EXPECTED
# and, when PATTERN is given, its output matches it. CLEAN, when given, is a
# folder removed first, so that a run repeated (ctest --repeat) starts from
# nothing as the first one did.
if(DEFINED CLEAN)
    file(REMOVE_RECURSE "${CLEAN}")
endif()
string(REPLACE "|" ";" COMMAND "${COMMAND}")
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL EXPECTED)
    message(FATAL_ERROR "exit code ${result}, expected ${EXPECTED}\n${out}\n${err}")
endif()
if(DEFINED PATTERN AND NOT "${out}${err}" MATCHES "${PATTERN}")
    message(FATAL_ERROR "no line matches '${PATTERN}'\n${out}\n${err}")
endif()
message(STATUS "exit code ${result} as expected\n${err}")

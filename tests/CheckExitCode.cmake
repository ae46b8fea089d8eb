# Runs COMMAND (its words joined by |) and fails unless it exits with EXPECTED.
string(REPLACE "|" ";" COMMAND "${COMMAND}")
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL EXPECTED)
    message(FATAL_ERROR "exit code ${result}, expected ${EXPECTED}\n${out}\n${err}")
endif()
message(STATUS "exit code ${result} as expected\n${err}")

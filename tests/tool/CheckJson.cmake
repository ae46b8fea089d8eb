# certis-capture --check --json against the same check as text: the JSON
# must parse, name the same checks with the same words, details and summary,
# and give the exit code the run gave. Needs COMMAND (the tool's command, its
# words joined by |), ARGUMENTS (the check's, joined by |), WORK (a folder of
# its own) and COMPARE (check_json.py).
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" COMMAND "${COMMAND}")
string(REPLACE "|" ";" ARGUMENTS "${ARGUMENTS}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${COMMAND} ${ARGUMENTS} --json RESULT_VARIABLE json_code
                OUTPUT_FILE ${WORK}/check.json ERROR_VARIABLE json_errors)
execute_process(COMMAND ${COMMAND} ${ARGUMENTS} RESULT_VARIABLE text_code
                OUTPUT_FILE ${WORK}/check.txt ERROR_VARIABLE text_errors)
execute_process(COMMAND python3 ${COMPARE} ${WORK}/check.json ${json_code} ${WORK}/check.txt
                        ${text_code}
                RESULT_VARIABLE compared OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT compared EQUAL 0)
    file(READ ${WORK}/check.json json)
    message(FATAL_ERROR "--json does not say what the text says:\n${out}${err}\n${json}")
endif()
message(STATUS "${out}")
file(REMOVE_RECURSE ${WORK})

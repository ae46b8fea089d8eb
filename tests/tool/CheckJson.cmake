# certis-capture --check --json against the same check as text: the JSON
# must parse, name the same checks with the same words, details and summary,
# and give the exit code the run gave. Needs COMMAND (the tool's command, its
# words joined by |), ARGUMENTS (the check's, joined by |), WORK (a folder of
# its own) and COMPARE (check_json.py). Optional: SETUP, files copied into
# WORK first, each SOURCE>DESTINATION with SOURCE in BIN, joined by |, for
# ARGUMENTS to name with @WORK@; and EXPECTED, the exit code both runs must
# give.
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" COMMAND "${COMMAND}")
string(REPLACE "@WORK@" "${WORK}" ARGUMENTS "${ARGUMENTS}")
string(REPLACE "|" ";" ARGUMENTS "${ARGUMENTS}")
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(DEFINED SETUP)
    string(REPLACE "|" ";" SETUP "${SETUP}")
    foreach(copy IN LISTS SETUP)
        string(REPLACE ">" ";" ends "${copy}")
        list(GET ends 0 source)
        list(GET ends 1 destination)
        get_filename_component(folder ${WORK}/${destination} DIRECTORY)
        file(MAKE_DIRECTORY ${folder})
        file(COPY_FILE ${BIN}/${source} ${WORK}/${destination})
    endforeach()
endif()
execute_process(COMMAND ${COMMAND} ${ARGUMENTS} --json RESULT_VARIABLE json_code
                OUTPUT_FILE ${WORK}/check.json ERROR_VARIABLE json_errors)
execute_process(COMMAND ${COMMAND} ${ARGUMENTS} RESULT_VARIABLE text_code
                OUTPUT_FILE ${WORK}/check.txt ERROR_VARIABLE text_errors)
file(READ ${WORK}/check.txt text)
if(DEFINED EXPECTED AND NOT json_code EQUAL EXPECTED)
    message(FATAL_ERROR "exit code ${json_code}, expected ${EXPECTED}:\n${text}${text_errors}")
endif()
execute_process(COMMAND python3 ${COMPARE} ${WORK}/check.json ${json_code} ${WORK}/check.txt
                        ${text_code}
                RESULT_VARIABLE compared OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT compared EQUAL 0)
    file(READ ${WORK}/check.json json)
    message(FATAL_ERROR "--json does not say what the text says:\n${out}${err}\n${json}")
endif()
message(STATUS "${out}\n${text}")
file(REMOVE_RECURSE ${WORK})

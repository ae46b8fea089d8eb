# certis-capture in a folder whose path is longer than 1,024 bytes, run from
# a current folder that holds a planted copy of every module the tool loads,
# under the name it loads it by. None of them may run: the planted stand-in
# ends the process with code PLANTED_CODE. With all it needs beside it the
# tool works from there; with only what the release package ships it says
# what it cannot load. Run from CMake, so that the folders are made and
# removed outside the Windows process, whose C runtime stops at MAX_PATH.
#
# Needs BIN (the build's bin folder), WORK, TOOL and PLUGIN (file names),
# PLANTED (the stand-in's file), PLANTED_CODE and EMULATOR (the command that
# runs a program, its words joined by |; empty natively).
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
# Files as "SOURCE" or "SOURCE>DESTINATION", SOURCE in BIN, DESTINATION beside
# the tool: all the build has, what the release package ships (the tool
# carries its stand-in host inside itself), and the tool alone.
set(everything ${TOOL} ${PLUGIN} standins/host/standard/lumarq.dll
    standins/reader/standard/CertisExports.dll)
set(shipped ${TOOL} ${PLUGIN})
set(bare ${TOOL})
set(planted ${PLUGIN} standins/host/standard/lumarq.dll standins/reader/standard/CertisExports.dll
    stand-in-host-for-certis-capture/lumarq.dll lumarq.dll CertisExports.dll)
set(simulated_capture --simulated --count 1 --timeout 30 --quiet --out out)
set(simulated_check --check --simulated)
set(capture --count 1 --timeout 2 --quiet --out out)
set(check --check)

# name|files beside the tool|arguments|exit code|a pattern its output matches
set(cases
    "everything_capture|everything|simulated_capture|0|"
    "everything_check|everything|simulated_check|0|ok   reader: "
    "shipped_capture|shipped|capture|3|cannot load the reader library CertisExports.dll"
    "shipped_check|shipped|check|7|FAIL library search: "
    "shipped_simulated|shipped|simulated_capture|2|--simulated needs the simulated readers"
    "bare_capture|bare|capture|6|cannot load the plugin [^\n]*LLLL")

file(REMOVE_RECURSE ${WORK})
set(current ${WORK}/current)
foreach(file IN LISTS planted)
    get_filename_component(folder ${current}/${file} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(COPY_FILE ${PLANTED} ${current}/${file})
endforeach()
string(REPEAT L 200 long)

set(failures 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 name)
    list(GET parts 1 files)
    list(GET parts 2 arguments)
    list(GET parts 3 expected)
    list(LENGTH parts count)
    set(pattern "")
    if(count GREATER 4)
        list(GET parts 4 pattern)
    endif()
    set(folder ${WORK}/${name})
    string(LENGTH "${folder}" length)
    while(length LESS_EQUAL 1100)
        string(APPEND folder /${long})
        string(LENGTH "${folder}" length)
    endwhile()
    foreach(file IN LISTS ${files})
        string(REPLACE ">" ";" ends "${file}")
        list(GET ends 0 source)
        list(GET ends -1 destination)
        get_filename_component(destination_folder ${folder}/${destination} DIRECTORY)
        file(MAKE_DIRECTORY ${destination_folder})
        file(COPY_FILE ${BIN}/${source} ${folder}/${destination})
    endforeach()
    execute_process(COMMAND ${EMULATOR} ${folder}/${TOOL} ${${arguments}}
                    WORKING_DIRECTORY ${current} RESULT_VARIABLE result
                    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    set(output "${out}${err}")
    if(result EQUAL PLANTED_CODE)
        message(SEND_ERROR "${name}: a planted copy in the current folder ran\n${output}")
        math(EXPR failures "${failures} + 1")
    elseif(NOT result EQUAL expected)
        message(SEND_ERROR "${name}: exit code ${result}, expected ${expected}\n${output}")
        math(EXPR failures "${failures} + 1")
    elseif(pattern AND NOT output MATCHES "${pattern}")
        message(SEND_ERROR "${name}: no line matches '${pattern}'\n${output}")
        math(EXPR failures "${failures} + 1")
    else()
        message(STATUS "${name}: exit code ${result} as expected, from a ${length}-byte folder")
    endif()
endforeach()
if(failures EQUAL 0)
    file(REMOVE_RECURSE ${WORK})
endif()

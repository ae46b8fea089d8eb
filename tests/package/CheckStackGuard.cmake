# The DLL's stack guard as RUNS processes seeded it: never 0, its low byte
# clear (a string copy stops there), and not the same in every process, down
# to its top quarter (bits 24 to 31, on x64 48 to 63): the entropy must reach
# every part of it, or an attacker guesses fewer bits. Equal top quarters in
# 8 runs of a random guard have odds of 2^-56 (x86) or 2^-112 (x64). Needs
# READER (guard_reader), MAP (the linker's map of the DLL), RUNS and
# EMULATOR (the command that runs a program, its words joined by |).
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

file(READ ${MAP} map)
if(NOT map MATCHES "0x0*([0-9a-f]+)[ \t]+__image_base__ = ")
    message(FATAL_ERROR "${MAP} has no __image_base__")
endif()
set(base ${CMAKE_MATCH_1})
if(NOT map MATCHES "0x0*([0-9a-f]+)[ \t]+_?_stack_chk_guard\n")
    message(FATAL_ERROR "${MAP} has no __stack_chk_guard")
endif()
math(EXPR offset "0x${CMAKE_MATCH_1} - 0x${base}" OUTPUT_FORMAT HEXADECIMAL)

set(guards "")
set(tops "")
foreach(run RANGE 1 ${RUNS})
    execute_process(COMMAND ${EMULATOR} ${READER} ${offset} RESULT_VARIABLE result
                    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
    string(STRIP "${out}" guard)
    if(NOT result EQUAL 0 OR NOT guard MATCHES "^([0-9a-f]+)$")
        message(FATAL_ERROR "guard_reader failed (${result}): ${out}${err}")
    endif()
    if(guard MATCHES "^0+$")
        message(FATAL_ERROR "the guard is 0 in run ${run}")
    endif()
    if(NOT guard MATCHES "00$")
        message(FATAL_ERROR "the guard ${guard} has its low byte set in run ${run}")
    endif()
    list(APPEND guards ${guard})
    string(LENGTH "${guard}" digits)
    math(EXPR quarter "${digits} / 4")
    string(SUBSTRING "${guard}" 0 ${quarter} top)
    list(APPEND tops ${top})
endforeach()
message(STATUS "guards: ${guards}")

set(distinct ${guards})
list(REMOVE_DUPLICATES distinct)
list(LENGTH distinct count)
if(count LESS 2)
    message(FATAL_ERROR "the guard was the same in all ${RUNS} processes: ${guards}")
endif()
set(distinct ${tops})
list(REMOVE_DUPLICATES distinct)
list(LENGTH distinct count)
if(count LESS 2)
    message(FATAL_ERROR "the guard's top quarter was the same in all ${RUNS} processes: ${guards}")
endif()

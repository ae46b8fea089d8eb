# Runs a Windows test program in a Wine prefix of its own, a fresh copy of
# the pristine one, and removes the prefix afterwards: for tests that change
# what every other program in the build's prefix would see (its system
# folders). Fails when the program does.
#
# Needs PROGRAM, PREFIX (a folder for the prefix), PRISTINE (the build's
# pristine prefix) and WINE_RUN (scripts/wine-run); ARGUMENTS, a list, goes
# to the program.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${PREFIX})
set(wine env WINEPREFIX=${PREFIX} WINEDEBUG=-all CERTIS_WINE_PRISTINE=${PRISTINE} ${WINE_RUN})
# The prefix, and a Wine server kept for the run with no output of the
# program's attached (it would wait for the server to end otherwise).
set(detached INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${wine} cmd /c exit ${detached})
execute_process(COMMAND env WINEPREFIX=${PREFIX} wineserver -w ${detached})
execute_process(COMMAND env WINEPREFIX=${PREFIX} wineserver -p60 ${detached})
execute_process(COMMAND ${wine} cmd /c exit ${detached})
execute_process(COMMAND ${wine} ${PROGRAM} ${ARGUMENTS} RESULT_VARIABLE result)
execute_process(COMMAND env WINEPREFIX=${PREFIX} wineserver -k)
file(REMOVE_RECURSE ${PREFIX} ${PREFIX}.lock)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGUMENTS}: ${result}")
endif()

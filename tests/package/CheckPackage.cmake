# The release package as a customer gets it: packaged by scripts/release from
# this build's bin folder, unzipped, and run in a fresh Wine prefix, with the
# simulated reader installed where the vendor's would be (the system folder
# a process of the package's architecture has) and set, through the
# environment, to offer a finger by itself. From the unzipped folder,
# certis-capture --check passes, --count 1 saves one image, and --simulated
# is not offered.
#
# Needs SOURCE (the source tree), BIN (the build's bin folder), SUFFIX (win32
# or win64), VERSION, WORK (a folder of its own) and WINE_RUN
# (scripts/wine-run).
cmake_policy(VERSION 3.25)
function(fail message)
    message(FATAL_ERROR "${message}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)
set(wine env WINEPREFIX=${prefix} WINEDEBUG=-all ${WINE_RUN})

execute_process(COMMAND ${SOURCE}/scripts/release --package-build ${BIN} ${SUFFIX} ${WORK}/zip
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    fail("scripts/release --package-build failed:\n${out}${err}")
endif()
set(package CertisPlugin-${VERSION}-${SUFFIX})
execute_process(COMMAND python3 -m zipfile -e ${WORK}/zip/${package}.zip ${WORK}/unzipped
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    fail("cannot unzip ${WORK}/zip/${package}.zip")
endif()
set(tool ${WORK}/unzipped/${package}/certis-capture.exe)

# Runs the unzipped tool with the arguments after `expected` and the
# environment ENVIRONMENT (a list of NAME=VALUE), from WORK; fails unless it
# exits with `expected` and its output matches PATTERN.
function(run name expected pattern)
    execute_process(COMMAND env ${ENVIRONMENT} ${wine} ${tool} ${ARGN}
                    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result
                    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
    if(NOT result EQUAL expected)
        fail("${name}: exit code ${result}, expected ${expected}\n${out}${err}")
    endif()
    if(NOT "${out}${err}" MATCHES "${pattern}")
        fail("${name}: no line matches '${pattern}'\n${out}${err}")
    endif()
    message(STATUS "${name}: exit code ${result} as expected\n${out}${err}")
endfunction()

# The first run makes the fresh prefix.
run(version 0 "certis-capture ${VERSION}, " --version)

# The system folder of the package's architecture: a 32-bit process on
# 64-bit Windows has SysWOW64 for its System32.
file(STRINGS ${prefix}/system.reg arch REGEX "^#arch=")
set(system ${prefix}/drive_c/windows/system32)
if(SUFFIX STREQUAL "win32" AND arch STREQUAL "#arch=win64")
    set(system ${prefix}/drive_c/windows/syswow64)
endif()
file(COPY_FILE ${BIN}/standins/reader/standard/CertisExports.dll ${system}/CertisExports.dll)

run(check 0 "ok   library search: [^\n]*CertisExports.dll \\(in the system folder.*ok   reader: "
    --check)
set(ENVIRONMENT CERTIS_SIM_BEHAVIOUR=offers-fingers)
run(capture 0 "saved captures/finger-001.png \\(1/1\\)" --count 1 --timeout 30 --out captures)
if(NOT EXISTS ${WORK}/captures/finger-001.png)
    fail("capture: no captures/finger-001.png")
endif()
set(ENVIRONMENT "")
run(simulated_not_offered 2 "--simulated needs the simulated readers of a build" --simulated)

execute_process(COMMAND env WINEPREFIX=${prefix} wineserver -k)
file(REMOVE_RECURSE ${WORK})

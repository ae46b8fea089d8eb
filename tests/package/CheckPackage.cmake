# The release package as a customer gets it: packaged by scripts/release from
# this build's bin folder, unzipped, and run in a fresh Wine prefix, with the
# simulated reader installed where the vendor's would be (the system folder
# a process of the package's architecture has) and set, through the
# environment, to offer a finger by itself. The package holds no file named
# as the host library, every PE file in it has the product's flags, and its
# README.txt reads as a deployer's should in Notepad (CRLF line endings, no
# line over 76 characters, no lone word on a line). From
# the unzipped folder, certis-capture --check passes, also against a plugins
# folder that holds the package's plugin, --count 1 saves one image and
# leaves nothing in the temporary folder, and --simulated is not offered.
#
# Needs SOURCE (the source tree), BIN (the build's bin folder), SUFFIX (win32
# or win64), VERSION, WORK (a folder of its own), WINE_RUN (scripts/wine-run),
# OBJDUMP and FORMAT (pei-i386 or pei-x86-64).
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckExeProperties.cmake)
function(fail message)
    if(DEFINED prefix AND EXISTS ${prefix})
        execute_process(COMMAND env WINEPREFIX=${prefix} wineserver -k)
    endif()
    message(FATAL_ERROR "${message}")
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)
set(wine env WINEPREFIX=${prefix} WINEDEBUG=-all CERTIS_WINE_PRISTINE=${WINE_PRISTINE} ${WINE_RUN})

execute_process(COMMAND ${SOURCE}/scripts/release --package-build ${BIN} ${SUFFIX} ${WORK}/zip
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    fail("scripts/release --package-build failed:\n${out}${err}")
endif()
# Named after the version, the build and the architecture.
file(GLOB zips ${WORK}/zip/CertisPlugin-${VERSION}-*-${SUFFIX}.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
    fail("not one CertisPlugin-${VERSION}-BUILD-${SUFFIX}.zip in ${WORK}/zip: ${zips}")
endif()
# The version has dots: the name less ".zip", not NAME_WE.
get_filename_component(package ${zips} NAME)
string(REGEX REPLACE "\\.zip$" "" package "${package}")
execute_process(COMMAND python3 -m zipfile -e ${zips} ${WORK}/unzipped RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    fail("cannot unzip ${zips}")
endif()
set(unzipped ${WORK}/unzipped/${package})
set(tool ${unzipped}/certis-capture.exe)

# The deployer's README.txt, as scripts/release fills and wraps it.
execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/check_readme_txt.py
                        ${unzipped}/README.txt
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
    fail("the package's README.txt (scripts/release-README.txt, as scripts/release fills and wraps it):\n${out}${err}")
endif()

# Nothing a host could take for its own library, and the product's flags on
# every PE file.
file(GLOB_RECURSE files ${WORK}/unzipped/*)
foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    string(TOLOWER "${name}" name)
    if(name STREQUAL "lumarq.dll" OR name STREQUAL "lumarqjava.dll")
        fail("the package holds ${file}, which a host could take for its host library")
    endif()
    file(READ ${file} head LIMIT 2 HEX)
    if(head STREQUAL "4d5a")
        check_pe_flags(${file} ${OBJDUMP} ${FORMAT})
        if(NOT pe_flags_problem STREQUAL "")
            fail("${pe_flags_problem}")
        endif()
        message(STATUS "${file}: the product's flags")
    endif()
endforeach()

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

# The fresh prefix, and a Wine server of its own kept for all the runs (and
# a minute after the last), with the services it starts, none of them
# holding a run's output: a run whose program started them would wait for
# them to end, seconds each time.
set(detached INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${wine} cmd /c exit ${detached})
execute_process(COMMAND env WINEPREFIX=${prefix} wineserver -w ${detached})
execute_process(COMMAND env WINEPREFIX=${prefix} wineserver -p60 ${detached})
execute_process(COMMAND ${wine} cmd /c exit ${detached})

run(version 0 "certis-capture ${VERSION} \\(build [^)]+\\), [^\n]*\nCertisPlugin.dll beside it: sha256 [0-9a-f]+ "
    --version)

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
# The deployed plugin against the package's SHA256SUMS.
file(MAKE_DIRECTORY ${WORK}/plugins)
file(COPY_FILE ${unzipped}/CertisPlugin.dll ${WORK}/plugins/CertisPlugin.dll)
run(check_plugins 0 "ok   plugin: [^\n]*plugins.CertisPlugin.dll, version ${VERSION}, [^\n]*, byte-identical to this package's copy \\(as its SHA256SUMS lists it\\).*ok   registration: "
    --check --plugins plugins)
set(ENVIRONMENT CERTIS_SIM_BEHAVIOUR=offers-fingers)
run(capture 0 "saved captures.finger-001.png \\(1/1\\)" --count 1 --timeout 30 --out captures)
if(NOT EXISTS ${WORK}/captures/finger-001.png)
    fail("capture: no captures/finger-001.png")
endif()
# The stand-in host library it wrote for the run is gone with its folder.
file(GLOB_RECURSE left LIST_DIRECTORIES true ${prefix}/drive_c/users/*)
list(FILTER left INCLUDE REGEX "/certis-capture-[^/]*$")
if(left)
    fail("capture: left behind in the temporary folder: ${left}")
endif()
set(ENVIRONMENT "")
run(simulated_not_offered 2 "--simulated needs the simulated readers of a build" --simulated)
run(check_options 2 "--check takes only --host, --plugins, --host-library, --dll-folder, --acquire \\(and --timeout with it\\), --json and --quiet, not --count" --check --count 1)

execute_process(COMMAND env WINEPREFIX=${prefix} wineserver -k)
file(REMOVE_RECURSE ${WORK})

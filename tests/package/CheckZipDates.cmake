# scripts/release dates every zip entry by the commit, as the reproducible-
# builds convention has it: SOURCE_DATE_EPOCH when set, otherwise the time of
# `git log -1`, in UTC, to the two seconds a zip date can hold. Packages this
# build's bin folder as the release does. Needs SOURCE, BIN, SUFFIX, VERSION
# and WORK.
function(fail message)
    message(FATAL_ERROR "zip dates: ${message}")
endfunction()

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
    set(origin "SOURCE_DATE_EPOCH")
else()
    execute_process(COMMAND git -C ${SOURCE} log -1 --format=%ct OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT epoch MATCHES "^[0-9]+$")
        # A tree without its history is dated 1980-01-01, which says nothing.
        message(STATUS "zip dates: ${SOURCE} has no commit to date by; nothing to check")
        return()
    endif()
    set(origin "the last commit")
endif()
# The date as CMake itself writes it for that time (it honours the variable).
math(EXPR even "${epoch} / 2 * 2")
set(ENV{SOURCE_DATE_EPOCH} ${even})
string(TIMESTAMP expected "%Y-%m-%d %H:%M:%S" UTC)

file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${SOURCE}/scripts/release --package-build ${BIN} ${SUFFIX} ${WORK}
                RESULT_VARIABLE failed ERROR_VARIABLE errors)
# Named after the version and the build: CertisPlugin-VERSION-BUILD-SUFFIX.zip.
file(GLOB zip ${WORK}/CertisPlugin-${VERSION}-*-${SUFFIX}.zip)
list(LENGTH zip zips)
if(failed OR NOT zips EQUAL 1)
    fail("scripts/release --package-build failed: ${errors}")
endif()
execute_process(
    COMMAND python3 -c "import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print('%04d-%02d-%02d %02d:%02d:%02d' % i.date_time, i.filename)" ${zip}
    OUTPUT_VARIABLE entries RESULT_VARIABLE failed)
if(failed OR entries STREQUAL "")
    fail("cannot list ${zip}")
endif()
string(REGEX REPLACE "\n$" "" entries "${entries}")
string(REPLACE "\n" ";" entries "${entries}")
set(wrong "")
foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^${expected} ")
        string(APPEND wrong "\n  ${entry}")
    endif()
endforeach()
if(wrong)
    fail("entries of ${zip} not dated ${expected} UTC, the time of ${origin} (${epoch}):${wrong}")
endif()
list(LENGTH entries count)
message(STATUS "zip dates: all ${count} entries dated ${expected} UTC, the time of ${origin}")

# Checks what a user deploys: CertisPlugin.dll is a PE32 (i386) DLL that
# exports no function, imports only system DLLs, and carries a version
# resource 1.0.0.0 and no other resource. Needs DLL, OBJDUMP and WINDRES.
execute_process(COMMAND ${OBJDUMP} -f -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed OR NOT dump MATCHES "file format pei-i386")
    message(FATAL_ERROR "${DLL}: not a PE32 i386 file that objdump can read")
endif()

# The counts under "Number in:" come first: no address and no name exported.
if(dump MATCHES "Export Address Table[ \t]+([0-9a-fA-F]+)" AND NOT CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "${DLL}: exports ${CMAKE_MATCH_1} addresses")
endif()
if(dump MATCHES "\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)" AND NOT CMAKE_MATCH_1 EQUAL 0)
    message(FATAL_ERROR "${DLL}: exports ${CMAKE_MATCH_1} names")
endif()

string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
string(TOLOWER "${imports}" imports)
list(SORT imports)
if(NOT imports STREQUAL "dll name: kernel32.dll;dll name: msvcrt.dll")
    message(FATAL_ERROR "${DLL}: imports other DLLs: ${imports}")
endif()

execute_process(COMMAND ${WINDRES} -i ${DLL} -O rc OUTPUT_VARIABLE resources
                RESULT_VARIABLE failed)
string(REGEX MATCHALL "Type: [a-z0-9]+" types "${resources}")
if(failed OR NOT types STREQUAL "Type: version")
    message(FATAL_ERROR "${DLL}: resources other than one version resource: ${types}")
endif()
if(NOT resources MATCHES "FILEVERSION 1, 0, 0, 0" OR
   NOT resources MATCHES "PRODUCTVERSION 1, 0, 0, 0")
    message(FATAL_ERROR "${DLL}: the version is not 1.0.0.0")
endif()
message(STATUS "${DLL}: PE32, no exports, imports ${imports}, version 1.0.0.0 only")

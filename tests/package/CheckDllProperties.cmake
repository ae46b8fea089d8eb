# Checks what a user deploys: CertisPlugin.dll is a PE DLL for the expected
# machine that exports no function, imports exactly the functions listed
# below and nothing else, is hardened (DYNAMIC_BASE, NX_COMPAT; on 32-bit
# NO_SEH with no handler on the stack; on x64 HIGH_ENTROPY_VA and the unwind
# table that x64 exception handling walks; stack-guard code present), runs
# nothing on the host's thread starts and ends (no TLS callbacks), and carries
# one version resource with the project's version. The benchmark table's
# figures for its size and import count (docs/developing.md) must be the
# build's. Needs DLL, OBJDUMP, WINDRES, MAP (the linker's map of the DLL),
# FORMAT (pei-i386 or pei-x86-64), VERSION, SOURCE (the source tree),
# BENCHMARKS (the document with the benchmark table, relative to SOURCE) and
# THREADS (native or posix).
#
# The posix build (CERTIS_THREADS=posix) carries winpthreads: it imports what
# that needs too, has the C runtime's TLS directory, whose callback frees what
# winpthreads keeps for each thread, and is not the build the benchmark
# table's figures are of.
#
# A new import is a conscious change: add it to the list here.
set(kernel32_common
    AcquireSRWLockExclusive AcquireSRWLockShared CloseHandle CreateEventW CreateThread
    DisableThreadLibraryCalls ExitThread FreeLibrary FreeLibraryAndExitThread GetCurrentProcess
    GetCurrentProcessId GetCurrentThreadId GetDllDirectoryW GetEnvironmentVariableW
    GetFileAttributesW GetModuleFileNameW GetModuleHandleExW GetModuleHandleW GetProcAddress
    GetStdHandle GetSystemDirectoryW GetSystemTimeAsFileTime GetTickCount GetWindowsDirectoryW
    LoadLibraryExW MultiByteToWideChar QueryPerformanceCounter ReleaseSRWLockExclusive ReleaseSRWLockShared
    SetEvent SetLastError Sleep SleepConditionVariableSRW SwitchToThread TerminateProcess
    WaitForSingleObject WakeAllConditionVariable WideCharToMultiByte WriteFile)
# The trace (CERTIS_TRACE): its file, opened for appending, the debugger's
# output, its clock, the reader library's version resource and why a load
# failed.
list(APPEND kernel32_common
    CreateFileW FindResourceW GetFileType GetLastError LoadResource LockResource
    OutputDebugStringW QueryPerformanceFrequency SetFilePointerEx SizeofResource)
# The trace of a failed load: the file's headers and import table read, and
# the system's words for any other error.
list(APPEND kernel32_common FormatMessageW ReadFile)
# Its first line's date and time, and its file checked to be a regular local
# one (no link, no device, no network drive) before it is written.
list(APPEND kernel32_common GetDriveTypeW GetFileInformationByHandle GetSystemTime)
# (Compiled for size, copies and fills are inline and a copy of a known
# string is strcpy.)
set(msvcrt_common free malloc strcmp strcpy strlen)
# What one architecture imports on top of the common lists (none so far).
set(kernel32_pei-i386)
set(msvcrt_pei-i386)
set(kernel32_pei-x86-64)
set(msvcrt_pei-x86-64)
if(THREADS STREQUAL "posix")
    # The system's threads come through winpthreads.
    list(REMOVE_ITEM kernel32_common CreateThread ExitThread FreeLibraryAndExitThread
         AcquireSRWLockShared ReleaseSRWLockShared)
    list(APPEND kernel32_common
        AddVectoredExceptionHandler CreateEventA CreateSemaphoreA DeleteCriticalSection OutputDebugStringA
        DuplicateHandle EnterCriticalSection GetCurrentThread GetHandleInformation
        GetProcessAffinityMask GetThreadContext GetThreadPriority GetTickCount64
        InitializeCriticalSection IsDebuggerPresent LeaveCriticalSection OpenProcess
        RaiseException ReleaseSemaphore RemoveVectoredExceptionHandler
        ResetEvent ResumeThread SetProcessAffinityMask SetThreadContext SetThreadPriority
        SuspendThread TlsAlloc TlsGetValue TlsSetValue TryEnterCriticalSection
        WaitForMultipleObjects)
    list(APPEND msvcrt_common _beginthreadex _endthreadex _errno _strdup _ultoa abort calloc exit
         fprintf longjmp memmove memset printf realloc)
    list(APPEND msvcrt_pei-i386 _iob _setjmp3)
    # Its x64 code has structured exception handlers.
    list(APPEND kernel32_pei-x86-64 __C_specific_handler)
    list(APPEND msvcrt_pei-x86-64 __iob_func _setjmp signal)
elseif(NOT THREADS STREQUAL "native")
    message(FATAL_ERROR "THREADS is native or posix")
endif()

function(fail message)
    message(FATAL_ERROR "${DLL}: ${message}")
endfunction()

execute_process(COMMAND ${OBJDUMP} -f -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed OR NOT dump MATCHES "file format ${FORMAT}")
    fail("not a ${FORMAT} file that objdump can read")
endif()

# No export table at all (its directory entry empty), and so no address and
# no name exported.
if(NOT dump MATCHES "Entry 0 0+ 0+ Export Directory")
    fail("has an export table")
endif()
if(dump MATCHES "Export Address Table[ \t]+([0-9a-fA-F]+)" AND NOT CMAKE_MATCH_1 EQUAL 0)
    fail("exports ${CMAKE_MATCH_1} addresses")
endif()
if(dump MATCHES "\\[Name Pointer/Ordinal\\] Table[ \t]+([0-9a-fA-F]+)" AND NOT CMAKE_MATCH_1 EQUAL 0)
    fail("exports ${CMAKE_MATCH_1} names")
endif()

# Imports, DLL by DLL: the lines after "DLL Name:" up to the next blank line.
string(REPLACE "\r" "" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(dll "")
set(kernel32 "")
set(msvcrt "")
set(others "")
foreach(line IN LISTS lines)
    if(line MATCHES "DLL Name: (.+)$")
        string(TOLOWER "${CMAKE_MATCH_1}" dll)
        if(NOT dll STREQUAL "kernel32.dll" AND NOT dll STREQUAL "msvcrt.dll")
            list(APPEND others ${dll})
        endif()
    elseif(line STREQUAL "")
        set(dll "")
    elseif(dll AND line MATCHES "^\t[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+([A-Za-z_][A-Za-z0-9_]*)$")
        if(dll STREQUAL "kernel32.dll")
            list(APPEND kernel32 ${CMAKE_MATCH_1})
        elseif(dll STREQUAL "msvcrt.dll")
            list(APPEND msvcrt ${CMAKE_MATCH_1})
        endif()
    endif()
endforeach()
if(others)
    fail("imports DLLs other than KERNEL32 and msvcrt: ${others}")
endif()
foreach(library IN ITEMS kernel32 msvcrt)
    set(expected ${${library}_common} ${${library}_${FORMAT}})
    list(SORT expected)
    list(SORT ${library})
    if(NOT ${library} STREQUAL expected)
        set(added ${${library}})
        list(REMOVE_ITEM added ${expected})
        set(missing ${expected})
        list(REMOVE_ITEM missing ${${library}})
        fail("imports from ${library} differ from the list; new: [${added}], gone: [${missing}]")
    endif()
endforeach()

# Hardening flags. On 32-bit Windows NO_SEH must be true: no code may link an
# exception registration record into the chain at %fs:0. On x64 exception
# handling is table-based (no NO_SEH there): the DLL must carry the table.
set(flags DYNAMIC_BASE NX_COMPAT)
if(FORMAT STREQUAL "pei-x86-64")
    list(APPEND flags HIGH_ENTROPY_VA)
    if(NOT dump MATCHES "Entry 3 0*[1-9a-f][0-9a-f]* 0*[1-9a-f][0-9a-f]* Exception Directory")
        fail("has no exception directory (.pdata): nothing can unwind through its frames")
    endif()
endif()
foreach(flag IN LISTS flags)
    if(NOT dump MATCHES "\t${flag}\n")
        fail("DllCharacteristics lack ${flag}")
    endif()
endforeach()
execute_process(COMMAND ${OBJDUMP} -d ${DLL} OUTPUT_VARIABLE code RESULT_VARIABLE failed)
if(failed)
    fail("cannot be disassembled")
endif()
if(FORMAT STREQUAL "pei-i386")
    if(NOT dump MATCHES "\tNO_SEH\n")
        fail("DllCharacteristics lack NO_SEH")
    endif()
    if(code MATCHES "%fs:")
        fail("code touches %fs, where a frame would register an exception handler")
    endif()
endif()

# Nothing that runs on every thread start and end in the host: no TLS
# directory (its callbacks would). The posix build needs one.
if(THREADS STREQUAL "native" AND NOT dump MATCHES "Entry 9 0+ 0+ Thread Storage Directory")
    fail("has a TLS directory")
endif()
if(THREADS STREQUAL "posix" AND dump MATCHES "Entry 9 0+ 0+ Thread Storage Directory")
    fail("has no TLS directory: winpthreads would never free what it keeps for a thread")
endif()

# Stack-guard code: protected functions read the guard and call the failure
# handler. The map gives their addresses.
file(READ ${MAP} map)
if(NOT map MATCHES "0x0*([0-9a-f]+)[ \t]+_?_stack_chk_guard\n" )
    fail("the map has no __stack_chk_guard")
endif()
set(guard ${CMAKE_MATCH_1})
if(NOT map MATCHES "0x0*([0-9a-f]+)[ \t]+_?_stack_chk_fail\n")
    fail("the map has no __stack_chk_fail")
endif()
set(handler ${CMAKE_MATCH_1})
# On x64 the code reaches the guard through a pointer to it (.refptr).
set(guard_places ${guard})
if(map MATCHES "0x0*([0-9a-f]+)[ \t]+\\.refptr\\._?_stack_chk_guard\n")
    list(APPEND guard_places ${CMAKE_MATCH_1})
endif()
list(JOIN guard_places "|" guard_places)
string(REGEX MATCHALL "call +(0x)?0*${handler}[ \n]" calls "${code}")
string(REGEX MATCHALL "0x0*(${guard_places})[^0-9a-f]" reads "${code}")
list(LENGTH calls call_count)
list(LENGTH reads read_count)
if(call_count LESS 1 OR read_count LESS 2)
    fail("no stack-guard code (${read_count} reads of the guard, ${call_count} calls of the handler)")
endif()

# Exactly one resource, the version, numbered as the project.
execute_process(COMMAND ${WINDRES} -i ${DLL} -O rc OUTPUT_VARIABLE resources
                RESULT_VARIABLE failed)
string(REGEX MATCHALL "Type: [a-z0-9]+" types "${resources}")
if(failed OR NOT types STREQUAL "Type: version")
    fail("resources other than one version resource: ${types}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
if(NOT resources MATCHES "FILEVERSION ${numbers}" OR NOT resources MATCHES "PRODUCTVERSION ${numbers}")
    fail("the version is not ${VERSION}")
endif()
if(NOT resources MATCHES "LegalCopyright")
    fail("the version resource has no LegalCopyright")
endif()
file(SIZE ${DLL} size)
list(LENGTH kernel32 kernel32_count)
list(LENGTH msvcrt msvcrt_count)

if(THREADS STREQUAL "posix")
    message(STATUS "${DLL} (posix threads): ${size} bytes, no exports, ${kernel32_count} functions "
                   "from KERNEL32 and ${msvcrt_count} from msvcrt as listed, hardened, "
                   "${read_count} guard reads, version ${VERSION} only")
    return()
endif()

# The DLL's row of the benchmark table, so that its figures come from the
# build and cannot drift from it.
function(thousands out value)
    set(text "${value}")
    while(text MATCHES "^([0-9]+)([0-9][0-9][0-9])(,.*)?$")
        set(text "${CMAKE_MATCH_1},${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
    endwhile()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()
set(row "`CertisPlugin.dll`, bytes (imported functions)")
file(READ ${SOURCE}/${BENCHMARKS} document)
string(REPLACE "\r" "" document "${document}")
if(NOT document MATCHES "\n\\| `CertisPlugin\\.dll`, bytes \\(imported functions\\) \\| \\| ([0-9,]+) \\(([0-9]+)\\); x64: ([0-9,]+) \\(([0-9]+)\\) \\|\n")
    fail("${BENCHMARKS} has no row \"| ${row} | | X86 BYTES (X86 IMPORTS); x64: X64 BYTES (X64 IMPORTS) |\" in its benchmark table")
endif()
if(FORMAT STREQUAL "pei-i386")
    set(architecture x86)
    set(stated_size ${CMAKE_MATCH_1})
    set(stated_imports ${CMAKE_MATCH_2})
else()
    set(architecture x64)
    set(stated_size ${CMAKE_MATCH_3})
    set(stated_imports ${CMAKE_MATCH_4})
endif()
thousands(size_text ${size})
math(EXPR imports "${kernel32_count} + ${msvcrt_count}")
if(NOT stated_size STREQUAL size_text OR NOT stated_imports EQUAL imports)
    fail("${BENCHMARKS} gives the ${architecture} DLL as ${stated_size} bytes (${stated_imports} imported functions) but it is ${size_text} (${imports}): write that in its row \"${row}\"")
endif()
message(STATUS "${DLL}: ${size} bytes as ${BENCHMARKS} states, no exports, ${kernel32_count} functions from "
               "KERNEL32 and ${msvcrt_count} from msvcrt as listed, hardened, "
               "${read_count} guard reads, version ${VERSION} only")

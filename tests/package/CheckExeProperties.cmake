# The product's flags on a PE file that is built for the tool and shipped or
# loaded beside the DLL (certis-capture.exe, its stand-in for the host
# library, every PE file of the release package): DYNAMIC_BASE and NX_COMPAT
# and, on 32-bit Windows, NO_SEH, on x64 HIGH_ENTROPY_VA. NO_SEH holds only if
# no code in it registers an exception handler on the stack: such a frame
# links itself into the chain at %fs:0. The one use of %fs allowed is the C
# runtime's start-up, which reads the thread's own TIB address (%fs:0x18) and
# from it only the stack base (offset 4), never the chain at offset 0.
#
# Run as a script, it checks EXE (one file, or several joined by ;) with
# OBJDUMP, each of FORMAT (pei-i386 or pei-x86-64). Included, it gives
# check_pe_flags(FILE OBJDUMP FORMAT) and leaves `pe_flags_problem` empty or
# saying what is wrong.
cmake_policy(VERSION 3.25)

function(check_pe_flags file objdump format)
    set(pe_flags_problem "" PARENT_SCOPE)
    execute_process(COMMAND ${objdump} -p ${file} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
    if(failed OR NOT dump MATCHES "file format ${format}")
        set(pe_flags_problem "${file}: not a ${format} file that objdump can read" PARENT_SCOPE)
        return()
    endif()
    set(flags DYNAMIC_BASE NX_COMPAT)
    if(format STREQUAL "pei-i386")
        list(APPEND flags NO_SEH)
    else()
        list(APPEND flags HIGH_ENTROPY_VA)
    endif()
    foreach(flag IN LISTS flags)
        if(NOT dump MATCHES "\t${flag}\n")
            set(pe_flags_problem "${file}: DllCharacteristics lack ${flag}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    if(NOT format STREQUAL "pei-i386")
        return()
    endif()
    execute_process(COMMAND ${objdump} -d --no-show-raw-insn ${file} OUTPUT_VARIABLE code
                    RESULT_VARIABLE failed)
    if(failed)
        set(pe_flags_problem "${file}: cannot be disassembled" PARENT_SCOPE)
        return()
    endif()
    # Line by line from each use of %fs on (a list would split at brackets).
    set(reads 0)
    while(TRUE)
        string(FIND "${code}" "%fs:" at)
        if(at EQUAL -1)
            break()
        endif()
        string(SUBSTRING "${code}" 0 ${at} before)
        string(FIND "${before}" "\n" start REVERSE)
        math(EXPR start "${start} + 1")
        string(SUBSTRING "${code}" ${start} -1 code)
        string(FIND "${code}" "\n" end)
        string(SUBSTRING "${code}" 0 ${end} line)
        math(EXPR end "${end} + 1")
        string(SUBSTRING "${code}" ${end} -1 code)
        if(NOT line MATCHES "\tmov +%fs:0x18,(%e[a-z][a-z])$")
            set(pe_flags_problem
                "${file}: code uses %fs otherwise than to read the TIB's own address: ${line}"
                PARENT_SCOPE)
            return()
        endif()
        set(register ${CMAKE_MATCH_1})
        # The next instruction that names the register must read the stack
        # base through it.
        set(rest "${code}")
        while(TRUE)
            string(FIND "${rest}" "\n" end)
            if(end EQUAL -1)
                break()
            endif()
            string(SUBSTRING "${rest}" 0 ${end} following)
            math(EXPR end "${end} + 1")
            string(SUBSTRING "${rest}" ${end} -1 rest)
            string(FIND "${following}" "${register}" named)
            if(NOT named EQUAL -1)
                if(NOT following MATCHES "\tmov +0x4\\(\\${register}\\),")
                    set(pe_flags_problem "${file}: the TIB's address is used otherwise than to \
read the stack base: ${following}" PARENT_SCOPE)
                    return()
                endif()
                break()
            endif()
        endwhile()
        math(EXPR reads "${reads} + 1")
    endwhile()
    message(STATUS "${file}: NO_SEH, ${reads} reads of the TIB's address, none of its chain")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED EXE)
    foreach(file IN LISTS EXE)
        check_pe_flags(${file} ${OBJDUMP} ${FORMAT})
        if(NOT pe_flags_problem STREQUAL "")
            message(FATAL_ERROR "${pe_flags_problem}")
        endif()
        message(STATUS "${file}: the product's flags")
    endforeach()
endif()

# The named seeds in the corpus are what the seed writer writes now: writes
# them into OUT and compares them, byte for byte, with those in CORPUS.
#     cmake -DWRITER=... -DOUT=... -DCORPUS=... -P CheckSeeds.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${WRITER} ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the seed writer failed: ${result}")
endif()
file(GLOB written RELATIVE ${OUT} ${OUT}/seed-*)
file(GLOB checkedIn RELATIVE ${CORPUS} ${CORPUS}/seed-*)
set(stale "")
foreach(name IN LISTS written checkedIn)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${CORPUS}/${name}
                    RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
    if(NOT differs EQUAL 0)
        list(APPEND stale ${name})
    endif()
endforeach()
list(REMOVE_DUPLICATES stale)
if(stale)
    message(FATAL_ERROR "seeds that differ from what certis_fuzz_seeds writes: ${stale}; run "
                        "certis_fuzz_seeds tests/fuzz/corpus (and delete seeds it no longer writes)")
endif()

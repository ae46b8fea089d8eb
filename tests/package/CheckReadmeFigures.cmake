# The documents' figures that come from a constant of the code (a pause, a
# budget, a time limit) must be that constant: changing one without the
# other fails here, naming the document, the sentence and the constant.
# Needs SOURCE (the source tree).
#
# To add a figure: one `figure()` line below, with the document that holds
# it (README.md or docs/NAME.md), the constant's name and the document's
# words around the figure, `@` where the figure stands (enough words to find
# the one sentence; no `;`). A constant of a file not yet listed needs that
# file in `constant_files`. All constants are milliseconds.

# Where the constants are defined, each as `NAME = NUMBER;` in one of them.
set(constant_files
    plugin/Constants.h              # the capture loop's pauses and stop budgets
    tools/check/Probe.h             # certis-capture --check's time limits
    standins/reader/CertisSimulator.h) # the simulated reader's pacing

function(fail)
    message(FATAL_ERROR ${ARGV})
endfunction()

# A document as one line of text, so that a sentence reads the same however
# it is wrapped; read once, into document_<name>.
function(read_document name)
    if(DEFINED document_${name})
        return()
    endif()
    if(NOT EXISTS ${SOURCE}/${name})
        fail("${name}: no such document (a figure() line of "
             "tests/package/CheckReadmeFigures.cmake names it)")
    endif()
    file(READ ${SOURCE}/${name} text)
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
    set(document_${name} "${text}" PARENT_SCOPE)
endfunction()

foreach(file IN LISTS constant_files)
    file(READ ${SOURCE}/${file} text)
    set(source_${file} "${text}")
endforeach()

# The value of the constant `name`, in milliseconds, and the file it is in.
function(constant_value name out_value out_file)
    set(found "")
    foreach(file IN LISTS constant_files)
        if("${source_${file}}" MATCHES "[^A-Za-z0-9_]${name} = ([^;]+);")
            list(APPEND found ${file})
            set(value "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    list(LENGTH found count)
    if(NOT count EQUAL 1)
        fail("the constant ${name} is defined in ${count} of [${constant_files}], not one: "
             "list its file in constant_files of tests/package/CheckReadmeFigures.cmake")
    endif()
    if(NOT value MATCHES "^[0-9]+u?$")
        fail("${name} in ${found} is \"${value}\", not a plain number of milliseconds")
    endif()
    string(REGEX REPLACE "u$" "" value "${value}")
    set(${out_value} ${value} PARENT_SCOPE)
    set(${out_file} ${found} PARENT_SCOPE)
endfunction()

# A figure as a document writes it ("50 ms", "10 s", "1.5 seconds", "once per
# second", "a second", "one-second") in milliseconds.
set(figure_pattern
    "[0-9]+(\\.[0-9]+)? ms|[0-9]+(\\.[0-9]+)?(-| )seconds?|[0-9]+(\\.[0-9]+)? s|(once )?per second|one second|a second|one-second")
function(figure_ms text out)
    if(text MATCHES "^([0-9]+) ms$")
        set(ms ${CMAKE_MATCH_1})
    elseif(text MATCHES "^([0-9]+)(\\.([0-9]+))?(-| )?(s|seconds?)$")
        # Seconds, to the millisecond: the fraction padded to three digits.
        set(fraction "${CMAKE_MATCH_3}000")
        string(SUBSTRING "${fraction}" 0 3 fraction)
        math(EXPR ms "${CMAKE_MATCH_1} * 1000 + 1${fraction} - 1000")
    elseif(text MATCHES "^((once )?per|one|a)[ -]second$")
        set(ms 1000)
    else()
        fail("cannot read \"${text}\" as a time")
    endif()
    set(${out} ${ms} PARENT_SCOPE)
endfunction()

set(mismatches "")
set(checked 0)
# Checks every place the document `document` has `words`, with its figure
# where `@` stands, against the constant `name`.
macro(figure document name words)
    read_document(${document})
    figure_in(${document} ${name} "${words}")
endmacro()
function(figure_in document name words)
    set(readme "${document_${document}}")
    constant_value(${name} expected file)
    # The words as a literal pattern, the figure as a group.
    string(REGEX REPLACE "([][().*+?^$|\\\\])" "\\\\\\1" pattern "${words}")
    string(REPLACE "@" "(${figure_pattern})" pattern "${pattern}")
    string(REGEX MATCHALL "${pattern}" sentences "${readme}")
    if(NOT sentences)
        fail("${document}: no sentence has the words \"${words}\" (the figure of ${name}, "
             "${expected} ms, where the @ is): put them back, or change its line in "
             "tests/package/CheckReadmeFigures.cmake")
    endif()
    foreach(sentence IN LISTS sentences)
        string(REGEX MATCH "${pattern}" sentence "${sentence}")
        set(stated "${CMAKE_MATCH_1}")
        figure_ms("${stated}" stated_ms)
        if(NOT stated_ms EQUAL expected)
            if(NOT stated STREQUAL "${stated_ms} ms")
                string(APPEND stated " (${stated_ms} ms)")
            endif()
            set(mismatches "${mismatches}\n  ${document}: \"${sentence}\" says ${stated}, but ${name} in ${file} is ${expected} ms"
                PARENT_SCOPE)
        endif()
    endforeach()
    math(EXPR count "${checked} + 1")
    set(checked ${count} PARENT_SCOPE)
endfunction()

#      document                constant                  the document's words, @ for the figure
figure(docs/host-interface.md  CAP_IDLE_PAUSE_MS         "While not capturing, the plugin probes the reader @")
figure(docs/host-interface.md  CAP_RETRY_PAUSE_MS        "After a failed one the plugin waits @ while the reader is present")
figure(docs/host-interface.md  CAP_IDLE_PAUSE_MS         "while the reader is present, and @ while it is absent")
figure(docs/host-interface.md  CAP_IDLE_PAUSE_MS         "a reader that arrives during a capture is noticed within @")
figure(docs/host-interface.md  CAP_RETRY_PAUSE_MS        "After a failed acquisition the plugin waits @ while the reader is present")
figure(docs/host-interface.md  CAP_IDLE_PAUSE_MS         "while the reader is present, @ while it is absent, where a plain loop has no pause")
figure(docs/host-interface.md  CAP_STOP_RETRY_MS         "calls the reader's abort on your thread, and answers: within about @ plus the time the reader's own abort calls take")
figure(docs/host-interface.md  CAP_STOP_RETRY_MS         "It retries the abort a few times within those @,")
figure(docs/host-interface.md  CAP_STUCK_READER_MS       "`finalize` and slot 0 give up after @ of their own")
figure(docs/host-interface.md  CAP_STUCK_READER_MS       "answer after @ on a reader call that does not return")
figure(docs/tracing.md         CAP_STUCK_READER_MS       "gave up waiting for the reader after @")
figure(docs/tracing.md         CAP_IDLE_PAUSE_MS         "An idle plugin's probes, one @, are counted")
figure(docs/deploying.md       CAP_STUCK_READER_MS       "`finalize` gives up on it after @.")
figure(docs/deploying.md       probeTimeoutMs            "A library that crashes when called, or does not answer within @,")
figure(docs/deploying.md       probeTimeoutMs            "gives each of its stages @:")
figure(docs/deploying.md       probeTimeoutMs            "waiting for Certis_GetHeating to answer (up to @)")
figure(docs/developing.md      CAP_IDLE_PAUSE_MS         "next to no CPU while idle (one probe @)")
figure(docs/developing.md      CAP_IDLE_PAUSE_MS         "`plug_to_event` is bounded by the @ probe pacing")
figure(docs/developing.md      CAP_STOP_RETRY_MS         "`stopCapture` still answers, after a few retries within @ of its own time")
figure(docs/developing.md      CAP_STUCK_READER_MS       "`finalize` answers once its bound of @ (`CAP_STUCK_READER_MS`) has passed")
figure(docs/developing.md      certisSimFingerPeriodMs   "plugged in and taking a finger about every @.")

if(mismatches)
    fail("figures that differ from the code's constants (change the sentence, or the constant "
         "if the document is right):${mismatches}")
endif()
message(STATUS "README.md and docs/: ${checked} figures, each its constant's value")

// Repeats collapsed: the same reader call with the same answer, again and
// again (a probe every pass, an abort retried), is written once; the calls
// after it are counted, and one line "... repeated N times in M ms" follows
// when the answer changes or anything else is traced (another line of any
// thread, the loop's end). A call held back as a likely repeat has its
// begins line written as soon as anything else is traced, so that a call
// still under way shows as a begins line without its returns line.
//
// A series is one function's calls (a static object of the caller's). A
// call is held back when the series' last call gave an answer and nothing
// else was traced since. Lock-free and allocation-free: the reader's calls
// on the image path stay so.
#ifndef CERTIS_TRACE_TRACEREPEATS_H
#define CERTIS_TRACE_TRACEREPEATS_H

#include "trace/TraceLine.h"

#include <atomic>
#include <stddef.h>
#include <stdint.h>

namespace trace {

class Series {
  public:
    constexpr Series() {}
    Series(const Series&) = delete;
    Series& operator=(const Series&) = delete;

    // One call: when it began, and whether its begins line was written.
    struct Call {
        StackTime began;
        bool written;
    };

    // Before a call of `function`, whose begins line is `form` (readerBegins,
    // or fingerprintBegins with `first` and `second`): writes that line,
    // unless the call is held back as a likely repeat. While on().
    Call begins(const char* function, const char* form, uintptr_t first = 0, int32_t second = 0);
    // After it, with its answer: writes the returns line, or counts a repeat.
    void returns(const Call& call, int32_t answer);

    // Writes the begins line of a call held back, with what its thread
    // holds back before it. Any thread.
    void flush();

    // Writes the counts of repeats that the series of `thread` hold back
    // and that ended by `by`, in the order they ended, so that the thread's
    // lines stay in the order of their times. On that thread, or for it
    // while it is inside a call held back.
    static void tellRepeatsOf(unsigned long thread, uint64_t by);

  private:
    enum HeldState : int {
        None,     // no call held back
        Held,     // a call under way, its begins line held back
        Flushing, // another thread is writing the lines held back
        Flushed   // its begins line is written
    };
    void writeBegins(uint64_t at, unsigned long thread);
    void writeRepeats();
    // The end of the repeats it holds back, or 0.
    uint64_t repeatsEnd(unsigned long of) const;
    void settle(int32_t answer, unsigned long thread);

    // The function and its begins line, as the last call gave them.
    std::atomic<const char*> function{nullptr};
    std::atomic<const char*> form{nullptr};
    std::atomic<uintptr_t> first{0};
    std::atomic<int32_t> second{0};
    // The last call's answer, its thread, and the count of other lines
    // traced (beforeOtherLine) when it came.
    std::atomic<bool> answered{false};
    std::atomic<int32_t> answer{0};
    std::atomic<unsigned long> thread{0};
    std::atomic<uint32_t> linesThen{0};
    // The repeats counted and not yet told: from the first one's start to
    // the last one's end.
    std::atomic<uint32_t> repeats{0};
    std::atomic<uint64_t> firstAt{0}, lastAt{0};
    // The call held back, and when it began.
    std::atomic<int> held{None};
    std::atomic<uint64_t> heldAt{0};
    std::atomic<bool> registered{false};
};

// Called before every other line (of the calling thread, at `now`): counts
// it, writes the calling thread's repeats, and flushes the calls held back.
void beforeOtherLine(uint64_t now);

} // namespace trace

#endif

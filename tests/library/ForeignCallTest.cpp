// foreign::call and foreign::callMeasuringStack on functions of either calling
// convention: the result and every argument in place, the stack as it was
// after the call, how much the callee popped, and on 32-bit Windows the
// arguments on a 16-byte boundary however the caller's stack lies. Elsewhere
// there is one convention, and the same cases check the plain call.
#include "library/ForeignCall.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdint.h>
#include <string.h>

#if CERTIS_FOREIGN_THUNK
#define TEST_STDCALL __attribute__((stdcall))
#define TEST_CDECL __attribute__((cdecl))
#else
#define TEST_STDCALL
#define TEST_CDECL
#endif

namespace {

// What a stack argument of a stdcall function costs its callee to pop.
constexpr int32_t stdcallPops(int words) {
    return CERTIS_FOREIGN_THUNK ? 4 * words : 0;
}

// Where the last callee found the stack: the address just above its return
// address, where its arguments begin.
uintptr_t argumentsAt = 0;
void noteStack(const void* frame) {
    // The frame address is the callee's saved EBP (or RBP), one word below
    // the return address.
    argumentsAt = reinterpret_cast<uintptr_t>(frame) + 2 * sizeof(void*);
}

// Every argument in its place, told apart by weight.
int32_t weigh(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g) {
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g;
}

int32_t TEST_CDECL cdeclNone() {
    noteStack(__builtin_frame_address(0));
    return 0x1234;
}
int32_t TEST_CDECL cdeclOne(int32_t* out) {
    noteStack(__builtin_frame_address(0));
    *out = 37;
    return 0xF000;
}
int32_t TEST_CDECL cdeclSeven(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                              int32_t g) {
    noteStack(__builtin_frame_address(0));
    return weigh(a, b, c, d, e, f, g);
}
int32_t TEST_STDCALL stdcallNone() {
    noteStack(__builtin_frame_address(0));
    return 0x4321;
}
int32_t TEST_STDCALL stdcallOne(int32_t* out) {
    noteStack(__builtin_frame_address(0));
    *out = 38;
    return 0xF007;
}
int32_t TEST_STDCALL stdcallSeven(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f,
                                  int32_t g) {
    noteStack(__builtin_frame_address(0));
    return weigh(a, b, c, d, e, f, g);
}

// The host's callbacks' shapes, returning nothing.
const char* lastText = nullptr;
int lastNumber = 0;
void TEST_CDECL cdeclEvent(const char* text, int number) {
    noteStack(__builtin_frame_address(0));
    lastText = text;
    lastNumber = number;
}
void TEST_STDCALL stdcallEvent(const char* text, int number) {
    noteStack(__builtin_frame_address(0));
    lastText = text;
    lastNumber = number;
}

// Each function as declared by its peer's header, and the other way round,
// as the plugin would meet it when the header says one thing and the peer
// built the other.
typedef int32_t(TEST_CDECL* CdeclNone)();
typedef int32_t(TEST_STDCALL* StdcallNone)();
typedef int32_t(TEST_CDECL* CdeclOne)(int32_t*);
typedef int32_t(TEST_STDCALL* StdcallOne)(int32_t*);
typedef int32_t(TEST_CDECL* CdeclSeven)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t);
typedef int32_t(TEST_STDCALL* StdcallSeven)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                            int32_t);
typedef void(TEST_CDECL* CdeclEvent)(const char*, int);
typedef void(TEST_STDCALL* StdcallEvent)(const char*, int);

template <typename To, typename From> To as(From function) {
    return reinterpret_cast<To>(reinterpret_cast<void*>(function));
}

int32_t out = 0;
const int32_t seven = weigh(1, 2, 3, 4, 5, 6, 7);

struct Case {
    const char* what;
    std::function<int32_t(int32_t& popped)> run; // answers the result
    int32_t result;                              // expected, and:
    int32_t popped;
    bool setsOut; // through its pointer argument
};

const Case cases[] = {
    {"cdecl, no argument", [](int32_t& p) { return foreign::callMeasuringStack(p, &cdeclNone); },
     0x1234, 0, false},
    {"cdecl, one", [](int32_t& p) { return foreign::callMeasuringStack(p, &cdeclOne, &out); },
     0xF000, 0, true},
    {"cdecl, seven",
     [](int32_t& p) { return foreign::callMeasuringStack(p, &cdeclSeven, 1, 2, 3, 4, 5, 6, 7); },
     seven, 0, false},
    {"stdcall, no argument",
     [](int32_t& p) { return foreign::callMeasuringStack(p, &stdcallNone); }, 0x4321,
     stdcallPops(0), false},
    {"stdcall, one", [](int32_t& p) { return foreign::callMeasuringStack(p, &stdcallOne, &out); },
     0xF007, stdcallPops(1), true},
    {"stdcall, seven",
     [](int32_t& p) { return foreign::callMeasuringStack(p, &stdcallSeven, 1, 2, 3, 4, 5, 6, 7); },
     seven, stdcallPops(7), false},
    {"stdcall, declared cdecl",
     [](int32_t& p) {
         return foreign::callMeasuringStack(p, as<CdeclSeven>(&stdcallSeven), 1, 2, 3, 4, 5, 6, 7);
     },
     seven, stdcallPops(7), false},
    {"cdecl, declared stdcall",
     [](int32_t& p) {
         return foreign::callMeasuringStack(p, as<StdcallSeven>(&cdeclSeven), 1, 2, 3, 4, 5, 6, 7);
     },
     seven, 0, false},
    {"stdcall of one, declared cdecl",
     [](int32_t& p) { return foreign::callMeasuringStack(p, as<CdeclOne>(&stdcallOne), &out); },
     0xF007, stdcallPops(1), true},
    {"cdecl of none, declared stdcall",
     [](int32_t& p) { return foreign::callMeasuringStack(p, as<StdcallNone>(&cdeclNone)); }, 0x1234,
     0, false},
};

// Runs `run` below `shift` bytes more of this thread's stack, so that the
// caller's stack pointer lies differently for each shift.
int32_t belowShiftedStack(size_t shift, const std::function<int32_t()>& run) {
    volatile unsigned char* pad = static_cast<unsigned char*>(__builtin_alloca(shift + 1));
    pad[0] = 0;
    return run();
}

TEST(ForeignCall, EitherConventionAnyDeclarationAnyStackAlignment) {
    for (const Case& c : cases) {
        for (size_t shift = 0; shift < 16; shift += 4) {
            SCOPED_TRACE(std::string(c.what) + ", the caller's stack shifted by " +
                         std::to_string(shift));
            int32_t popped = -1;
            out = 0;
            argumentsAt = 1;
            EXPECT_EQ(belowShiftedStack(shift, [&] { return c.run(popped); }), c.result);
            EXPECT_EQ(popped, c.popped);
            EXPECT_EQ(out != 0, c.setsOut) << "the pointer argument in place";
#if CERTIS_FOREIGN_THUNK
            EXPECT_EQ(argumentsAt % 16, 0u) << "the arguments on a 16-byte boundary";
#endif
        }
    }
}

TEST(ForeignCall, CallbacksOfEitherConventionReturningNothing) {
    const struct {
        const char* what;
        std::function<void(int32_t&)> run;
        int32_t popped;
    } callbacks[] = {
        {"cdecl", [](int32_t& p) { foreign::callMeasuringStack(p, &cdeclEvent, "Certis", 11); }, 0},
        {"stdcall declared cdecl",
         [](int32_t& p) {
             foreign::callMeasuringStack(p, as<CdeclEvent>(&stdcallEvent), "Certis", 11);
         },
         stdcallPops(2)},
        {"cdecl declared stdcall",
         [](int32_t& p) {
             foreign::callMeasuringStack(p, as<StdcallEvent>(&cdeclEvent), "Certis", 11);
         },
         0},
    };
    for (const auto& callback : callbacks) {
        SCOPED_TRACE(callback.what);
        lastText = nullptr;
        lastNumber = 0;
        int32_t popped = -1;
        callback.run(popped);
        EXPECT_STREQ(lastText, "Certis");
        EXPECT_EQ(lastNumber, 11);
        EXPECT_EQ(popped, callback.popped);
    }
    // The plain entry point, as the capture loop uses it.
    lastNumber = 0;
    foreign::call(as<CdeclEvent>(&stdcallEvent), "Certis", 10);
    EXPECT_EQ(lastNumber, 10);
    EXPECT_EQ(foreign::call(as<StdcallSeven>(&cdeclSeven), 1, 2, 3, 4, 5, 6, 7), seven);
}

} // namespace

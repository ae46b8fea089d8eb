// Calls into code the plugin did not build: the host's callbacks and the
// reader library's functions.
//
// On 32-bit Windows a peer may have built a function cdecl (the caller
// removes the arguments) or stdcall (the callee does), whatever its header
// declares: Windows code often declares callbacks CALLBACK, and vendors' C
// interfaces use either. Called with the other convention, the stack pointer
// is off by the arguments' size after every call, and the capture thread
// crashes or corrupts its frame. So there every such call goes through a
// thunk that keeps the stack pointer it had before the call in EBP, which
// both conventions preserve, and puts it back after the call: either
// convention works, and the declared one is only the way the arguments are
// laid out, which the two share. The thunk also starts the arguments on a
// 16-byte boundary, as code built by GCC elsewhere than MinGW (whose i686
// code assumes 4 and realigns where it needs more) expects at a call.
//
// x64 and other platforms have one convention: there the call is the plain
// one. No lock, no allocation; the arguments are pushed once more by the
// thunk, as any call pushes them.
#ifndef CERTIS_LIBRARY_FOREIGNCALL_H
#define CERTIS_LIBRARY_FOREIGNCALL_H

#include <stdint.h>
#include <type_traits>

#if defined(_WIN32) && defined(__i386__)
#define CERTIS_FOREIGN_THUNK 1
#else
#define CERTIS_FOREIGN_THUNK 0
#endif

#if CERTIS_FOREIGN_THUNK
// The thunk (ForeignCall.cpp): calls `function` with the `count` 32-bit words
// that follow, restores the stack pointer, and when `popped` is not null
// stores there how many bytes the callee removed from the stack. Variadic, so
// that the words lie in order above the return address, as cdecl passes them.
extern "C" uint32_t certisForeignCall(const void* function, int32_t* popped, uint32_t count,
                                      ...) __asm__("certisForeignCall");
#endif

namespace foreign {

namespace detail {

#if CERTIS_FOREIGN_THUNK
// Each argument is one 32-bit word, and the result one or none, as every
// function the plugin calls across the boundary takes and returns them.
template <typename T>
constexpr bool isWord = (std::is_integral<T>::value || std::is_enum<T>::value ||
                         std::is_pointer<T>::value) &&
                        sizeof(T) <= 4;
template <typename T>
constexpr bool isResult = (std::is_integral<T>::value || std::is_enum<T>::value) && sizeof(T) <= 4;
template <> constexpr bool isResult<void> = true;

template <typename Result, typename... Parameters> struct Thunk {
    static_assert(isResult<Result>, "a result of one word, not a pointer, or none");
    static_assert((isWord<Parameters> && ...), "arguments of one word each");
    template <typename Function>
    static Result call(int32_t* popped, Function function, Parameters... arguments) {
        return static_cast<Result>(certisForeignCall(reinterpret_cast<const void*>(function),
                                                     popped, sizeof...(Parameters), arguments...));
    }
};

// A function pointer of either declared convention, split into its result
// and parameters.
template <typename Function> struct Signature;
template <typename Result, typename... Parameters>
struct Signature<Result (*)(Parameters...)> : Thunk<Result, Parameters...> {};
template <typename Result, typename... Parameters>
struct Signature<Result(__attribute__((stdcall))*)(Parameters...)> : Thunk<Result, Parameters...> {
};
#endif

} // namespace detail

// Calls `function`, a pointer to a peer's function of its declared type, with
// `arguments`, and answers its result.
template <typename Function, typename... Arguments>
inline auto call(Function function, Arguments... arguments) -> decltype(function(arguments...)) {
#if CERTIS_FOREIGN_THUNK
    return detail::Signature<Function>::call(nullptr, function, arguments...);
#else
    return function(arguments...);
#endif
}

// The same, and stores in `popped` how many bytes of arguments the callee
// removed from the stack: on 32-bit Windows 0 for a cdecl function, 4 per
// argument for a stdcall one (anything else is neither); elsewhere always 0.
// For telling which convention a peer's function uses.
template <typename Function, typename... Arguments>
inline auto callMeasuringStack(int32_t& popped, Function function, Arguments... arguments)
    -> decltype(function(arguments...)) {
#if CERTIS_FOREIGN_THUNK
    return detail::Signature<Function>::call(&popped, function, arguments...);
#else
    popped = 0;
    return function(arguments...);
#endif
}

} // namespace foreign

#endif

// A tiny library that the broken reader library imports, and that its test
// set-up leaves out, so that loading that reader fails for want of it.
#ifndef CERTIS_TESTS_CHECK_DEPENDENCY_H
#define CERTIS_TESTS_CHECK_DEPENDENCY_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(CERTIS_CHECK_DEPENDENCY_BUILD)
#define CERTIS_CHECK_DEPENDENCY_API __declspec(dllexport)
#else
#define CERTIS_CHECK_DEPENDENCY_API __declspec(dllimport)
#endif
#else
#define CERTIS_CHECK_DEPENDENCY_API __attribute__((visibility("default")))
#endif

extern "C" CERTIS_CHECK_DEPENDENCY_API int32_t CertisCheckDependency_Code(void);

#endif

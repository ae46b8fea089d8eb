// The exit code of a process that loaded the planted stand-in (Planted.cpp).
#ifndef CERTIS_TESTS_CHECK_PLANTED_H
#define CERTIS_TESTS_CHECK_PLANTED_H

const int plantedExitCode = 77;

#endif

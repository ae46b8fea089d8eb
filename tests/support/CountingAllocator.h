// Replaces the program's allocation functions to count them and to make a
// chosen one fail. Link it only into programs that want that.
#ifndef CERTIS_TESTS_SUPPORT_COUNTINGALLOCATOR_H
#define CERTIS_TESTS_SUPPORT_COUNTINGALLOCATOR_H

namespace testing_support {

// operator new calls so far, and those not yet matched by operator delete.
long operatorNewCalls();
long liveAllocations();

// Every heap allocation so far: operator new, and on glibc the C allocator
// too (operator new goes through it there).
long heapCalls();

// Makes operator new call number `n` from now (0 = the next) fail; -1, none.
void failAllocationAfter(long n);

// Makes the next operator new on the calling thread wait, before it
// allocates, until releaseHeldAllocation. One such hold at a time.
void holdNextAllocationOnThisThread();
// Waits up to `timeoutMs` until an allocation waits; returns whether one does.
bool waitForHeldAllocation(unsigned timeoutMs);
void releaseHeldAllocation();

} // namespace testing_support

#endif

/*
 * The stop handshake and the lifecycle of CertisAdapter, for Spin.
 *
 * Written from plugin/CaptureHandshake.{h,cpp}, plugin/Constants.h (the
 * states and the table), plugin/Lifecycle.{h,cpp}, plugin/Aborts.{h,cpp},
 * plugin/CertisAdapter.{h,cpp}, plugin/Slots.cpp and plugin/CaptureLoop.cpp.
 * A change to the handshake, the slots' locking, the loop or the transition
 * table changes this file in the same commit; scripts/model-check runs it
 * (the scenarios below, then every planted mutant, each of which must be
 * caught).
 *
 * How the code becomes steps:
 *   - each sequentially consistent operation of the handshake (S0, S1, S2,
 *     L1, L2, L3, H1, H2) and every other atomic is one step; a release store
 *     or acquire load is one step too (the model is sequentially consistent:
 *     a weakened order is planted as the reordering or stale read it allows);
 *   - the lifecycle lock is a mutex (lockOwner); steps that only touch what
 *     the lock guards are merged with the step before them, since nobody can
 *     see the difference;
 *   - the condition variable `changed` is a set of waiters (cvWait) that
 *     notifyAll empties; wait() waits to be taken out of it, waitFor() may
 *     also time out;
 *   - time is abstract. In the safety search a waitFor, a pause or a retry
 *     budget may run out at any step. In the liveness search (LIVENESS) time
 *     passes only when nothing else can move (Spin's timeout), and then ends
 *     every timed wait at once (Clock), so that no thread starves on a lock;
 *     there a waiter for the end of a transition relies on being woken (its
 *     time limit serves only the bound of the Ending states), so a lost wake
 *     cannot hide behind the timeout, and a state in which nothing can move
 *     while a call is unanswered is a cycle. A stop's wait for another
 *     thread's abort runs out of time, in either search, only while the
 *     reader holds an abort; otherwise it relies on being woken too. A
 *     retry budget (CAP_STOP_RETRY_MS, CAP_STUCK_READER_MS) is a number of
 *     aborts: it may run out after the first and does after R_STOP or
 *     R_STUCK;
 *   - the reader is steps of the thread that calls it plus the process
 *     Reader for what the world does: a finger, an unplug and a replug, and
 *     letting go of a call it holds on to. An acquisition begins (Entered),
 *     then waits (Waiting): an abort that comes before it waits is lost. A
 *     reader may hold on to a probe, make an acquisition that ignores
 *     aborts, or not return from an abort made outside the lock, until it
 *     lets go (or never);
 *   - the image buffer (where a finalize or slot 0 may give up on the
 *     reader): the reader fills it as it takes a finger, the host reads it
 *     in the image callback, and a clear is two steps that nobody else may
 *     fill, clear or read it between;
 *   - a callback runs on the loop's thread (the subroutine at CALLBACK) and
 *     may take the host's lock or call a slot.
 *
 * What it checks (assertions, and the non-progress search for (d)):
 *   (a) no bracket of a capture begins after a stopCapture of it answered;
 *   (b) no image of a capture reaches another capture's callbacks;
 *   (c) no deadlock with a host that holds its own lock across startCapture,
 *       stopCapture and initialize while its callbacks take it (an invalid
 *       end state, or (d));
 *   (d) no lost wake: every host call answers (no cycle that does not pass a
 *       progress label: progress is every host having finished);
 *   (e) every state change is a row of the table (moveTo);
 *   (f) no reader call with the lifecycle lock held;
 *   and: never two aborts in the reader at once; no reader call on a released
 *   library; after finalize or slot 0 has answered on a host thread no
 *   callback of that loop begins, nor any after slot 0 from a callback; the
 *   object freed once, with nobody inside it; the image buffer never used by
 *   two threads at once, and no fingerprint in it when a finalize or slot 0
 *   gives up on the reader, unless the reader holds the acquisition, nor
 *   once the loop has ended (the process Leftover); once
 *   every call has answered and nobody is in the reader any more, everything
 *   released (whoever came out of the reader last released it) and no
 *   fingerprint left (the process Monitor); every stop's abort reaches the
 *   reader: a finger that ends a stopped capture's acquisition while a newer
 *   capture is active, whose startCapture has answered, is lost, unless that
 *   acquisition began to wait only after the start's retries were over, or
 *   another thread has the reader's abort (it aborts again once its own is
 *   back). That second exception is not in the documented guarantee: with
 *   -DSTRICT_FINGER the check leaves it out and fails, when the start's
 *   retries are over while the abort they left to another thread is still to
 *   come (that thread slow, or inside a slow abort of the reader).
 */

/* ---- Configuration: one scenario per run (-DSCENARIO=n) ---------------- */

#ifndef SCENARIO
#define SCENARIO 1
#endif

/* Host operations, as bits of a plan step: a host picks one of them. */
#define OP_START 1
#define OP_STOP 2
#define OP_INIT 4
#define OP_FINAL 8
#define OP_DESTROY 16

/* Defaults; each scenario overrides some. */
#define PLAN_STEPS 3
#define R_STOP 1
#define R_STUCK 2

#if SCENARIO == 1
/* Stop races: one initialized plugin, quick starts and stops from two host
 * threads, a reader that loses an abort that comes before it waits, fingers. */
#define PRE_INIT 1
#define P0 OP_START
#define P1 OP_STOP
#define P2 0
#define P3 OP_START
#define P4 OP_STOP
#define P5 OP_START
#define CB_OPS 0
#define CB_BUDGET 0
#define MAX_FINGERS 1
#define MAX_UNPLUGS 0
#define HONOURS_ABORT 1
#define NCAP 4
#elif SCENARIO == 2
/* The lifecycle: finalize, slot 0 and initialize meeting each other and a
 * capture, on two host threads and from callbacks. */
#define PRE_INIT 1
#define P0 OP_START
#define P1 (OP_FINAL | OP_DESTROY)
#define P2 0
#ifndef LIVENESS
#define P3 (OP_FINAL | OP_INIT | OP_STOP)
#define P4 (OP_INIT | OP_DESTROY)
#else
#define P3 (OP_INIT | OP_STOP)
#define P4 0
#endif
#define P5 0
#define CB_OPS (OP_STOP | OP_FINAL | OP_DESTROY)
#define CB_BUDGET 1
#define MAX_FINGERS 1
#define MAX_UNPLUGS 0
#define HONOURS_ABORT 1
#define NCAP 3
#elif SCENARIO == 3
/* An unplug during a capture, with a start and a stop around it on host
 * threads and inside the unplug callback (answering 0 for the capture the
 * unplug ended), a replug, fingers. */
#define PRE_INIT 1
#define P0 OP_START
#define P1 0
#define P2 0
#define P3 OP_START
#define P4 0
#define P5 0
#define CB_OPS (OP_START | OP_STOP)
#define CB_BUDGET 1
#define MAX_FINGERS 1
#define MAX_UNPLUGS 1
#define HONOURS_ABORT 1
#define NCAP 4
#elif SCENARIO == 4
/* A host that holds its own lock across startCapture, stopCapture and
 * initialize while every callback takes it (but not across the finalize:
 * nor across an initialize that may meet a finalize, which the rules
 * forbids, so the initialize comes after the host's own finalize). */
#define PRE_INIT 1
#define HOST_LOCK 1
#define P0 OP_START
#define P1 OP_STOP
#define P3 OP_STOP
#define P4 OP_FINAL
#ifndef LIVENESS
#define P2 OP_START
#define P5 OP_INIT
#else
#define P2 0
#define P5 0
#endif
#define CB_OPS (OP_STOP | OP_START)
#define CB_BUDGET 1
#define MAX_FINGERS 1
#define MAX_UNPLUGS 0
#define HONOURS_ABORT 1
#define NCAP 4
#elif SCENARIO == 5
/* A reader that holds on to a probe, to an acquisition that ignores every
 * abort, or to a stop's abort, until it lets go or never: finalize and slot 0
 * give up on it, initialize and slot 0 meet the stranded loop, and whoever
 * comes out of the reader last releases everything. */
#define PRE_INIT 1
#define STUCK_READER 1
#define P0 OP_START
#define P1 (OP_FINAL | OP_DESTROY)
#define P2 0
#define P3 (OP_STOP | OP_INIT)
#ifndef LIVENESS
#define P4 (OP_INIT | OP_DESTROY)
#else
#define P4 0
#endif
#define P5 0
#define CB_OPS 0
#define CB_BUDGET 0
#define MAX_FINGERS 1
#define MAX_UNPLUGS 0
#define HONOURS_ABORT 0
#define NCAP 3
#endif

#define PLANNED (P0 | P1 | P2 | P3 | P4 | P5)
/* The image buffer is modelled where a finalize or slot 0 may give up on the
 * reader and clear it meanwhile: elsewhere only the loop and the release
 * after its end touch it, one after the other. */
#ifndef MODEL_BUFFER
#define MODEL_BUFFER (((PLANNED | CB_OPS) & (OP_FINAL | OP_DESTROY)) != 0)
#endif
#ifndef HOST_LOCK
#define HOST_LOCK 0
#endif
#ifndef STUCK_READER
#define STUCK_READER 0
#endif
#define NHOSTS 2
#define NGEN 4

#ifdef LIVENESS
#define TIME_PASSES false
#else
#define TIME_PASSES true
#endif

/* ---- The lifecycle: the states and the table of plugin/Constants.h ---- */

#define Idle 0
#define Starting 1
#define StartingToDestroy 2
#define Running 3
#define Stopping 4
#define StoppingToDestroy 5
#define Ending 6
#define EndingToDestroy 7
#define Stranded 8
#define StrandedToDestroy 9
#define Destroyed 10

#define NROWS 23
hidden byte tFrom[NROWS];
hidden byte tTo[NROWS];
hidden byte tI;
hidden byte tOk;
#define ROW(k, f, t) tFrom[k] = f; tTo[k] = t

#define IS_STOP_IN_PROGRESS(s) ((s) == Stopping || (s) == StoppingToDestroy || (s) == Ending || (s) == EndingToDestroy)
#define IS_STRANDED(s) ((s) == Stranded || (s) == StrandedToDestroy)
#define IS_ENDING(s) ((s) == Ending || (s) == EndingToDestroy)
#define IS_TRANSITIONAL(s) ((s) == Starting || (s) == StartingToDestroy || IS_STOP_IN_PROGRESS(s))
#define TO_DESTROY(s) ((s) == Idle -> Destroyed : ((s) == Starting -> StartingToDestroy : ((s) == Stopping -> StoppingToDestroy : ((s) == Ending -> EndingToDestroy : ((s) == Stranded -> StrandedToDestroy : (s))))))

/* ---- Status codes (as positive numbers) -------------------------------- */
#define CAP_OK 0
#define E_LIBRARY 1
#define E_ALREADY_INIT 7
#define E_NOT_INIT 9
#define E_CAPTURE_THREAD 10
#define E_ALREADY_CAPTURING 11
#define E_NOT_CAPTURING 12

/* ---- Shared state ------------------------------------------------------ */

byte state = Idle;
byte lockOwner;        /* 0: free; else the holder's _pid + 1 */
int cvWait;            /* the waiters on `changed`, one bit per _pid */
#ifdef LIVENESS
int cvTimed;           /* those of them whose wait has a time limit */
int cvHeld;            /* those whose time limit runs only while the reader
                          holds an abort */
int expired;           /* those whose time ran out */
bool loopPausing;      /* the loop waits on its wake signal */
#endif

/* CaptureHandshake */
byte last;             /* under the lock */
byte activeCapture;    /* S0, S1, L2, L3 */
byte acquiring;        /* L1, S2 */
bool hostCall;         /* H1, H2 */
byte cbOwner;          /* whose callbacks statusCallback/imageCallback are */

/* CertisAdapter, its Aborts (aborting, abortWanted, abortsOutside) */
bool loopRunning;
bool aborting;
bool abortWanted;
bool hostCallsEnded;
bool loopEnded;        /* under the lock */
byte abortsOutside;    /* under the lock */
byte waiters;          /* under the lock */
byte unplugEnded;      /* under the lock */
byte library;          /* the library's generation; 0: null. Under the lock */
byte captureThread;    /* the capture thread's _pid; 0: none. Under the lock */
byte captureGen;       /* and its generation, to join it */
byte curGen;           /* the generation of the latest loop started */
bool plugged;          /* the loop's own */
#ifdef LIVENESS
bool wakeRaised;       /* the loop's wake signal */
#define RAISE_WAKE wakeRaised = true
#else
#define RAISE_WAKE skip
#endif

/* The reader */
#define A_NONE 0
#define A_ANNOUNCED 1  /* L1 done, the reader not yet called */
#define A_ENTERED 2    /* in the reader, not yet waiting: an abort is lost */
#define A_WAITING 3
#define A_FINGER 4
#define A_ABORTED 5
#define A_FAILED 6
byte acqPhase;
bool acqStuck;         /* this acquisition ignores aborts */
bool probeHeld;        /* the loop's probe does not return */
bool abortHeld;        /* an abort, having acted, does not return */
bool present = true;
byte inAbort;          /* threads inside the reader's abort */
byte libAlive;         /* the generation of the library not yet closed */
byte holds;            /* how many calls the reader will hold on to */
byte releases;         /* how many of them it will let go of */
byte fingers;          /* how many fingers will be placed */

/* The host */
byte hostLock;         /* 0: free; else _pid + 1 */
byte hostsDone;
bool slot0Begun;       /* no host call begins after a slot 0 */
byte cbBudget = CB_BUDGET;

/* Ghosts for the checks */
bool stopAnswered[NCAP + 1];
byte startAnswered;    /* the newest capture whose startCapture answered */
bool answeredLate;     /* that start's last abort came before the stale
                          acquisition began to wait */
byte abortHolders;     /* threads inside abortStale that took `aborting` */
bool quiet[NGEN];      /* finalize or slot 0 answered for this loop */
bool loopExited[NGEN];
int slotMask;          /* the threads inside a slot */
bool freed;
bool fpHeld;           /* the image buffer holds a fingerprint */
byte bufUsers;         /* threads filling, clearing or reading it now */
#if HONOURS_ABORT
#ifndef STRICT_FINGER
#define FINGER_LOST (acquiring != 0 && activeCapture != 0 && acquiring != activeCapture && activeCapture == startAnswered && !answeredLate && abortHolders == 0)
#else /* without the exception for an abort still under way on another thread */
#define FINGER_LOST (acquiring != 0 && activeCapture != 0 && acquiring != activeCapture && activeCapture == startAnswered && !answeredLate)
#endif
#else
#define FINGER_LOST false
#endif

/* ---- Primitives ---------------------------------------------------------- */

#define ME (_pid + 1)
#define MYBIT (1 << _pid)
#define LOCK atomic { lockOwner == 0 -> lockOwner = ME; assert(!freed) }
#define UNLOCK lockOwner = 0
#ifdef LIVENESS
#define NOTIFY_ALL cvWait = 0; cvTimed = 0; cvHeld = 0
#else
#define NOTIFY_ALL cvWait = 0
#endif

/* Leaves a slot: the lock's last release, and what the answer means. */
#define SLOT_EXIT \
    atomic { \
        lockOwner = 0; \
        slotMask = slotMask & ~MYBIT; \
        if :: quietGen != 0 -> quiet[quietGen] = true :: else -> skip fi; \
        if :: stopDone != 0 -> stopAnswered[stopDone] = true :: else -> skip fi; \
        if :: startDone != 0 -> startAnswered = startDone; answeredLate = myLate :: else -> skip fi; \
        quietGen = 0; stopDone = 0; startDone = 0; myLate = false \
    }

/* changed.wait(lock) */
inline cvWaitPlain() {
    atomic { cvWait = cvWait | MYBIT; lockOwner = 0 };
    (cvWait & MYBIT) == 0;
    LOCK
}

/* changed.waitFor(lock, ...): woken, or the time ran out; a wait that
 * counts towards a bound notes that the time passed */
inline cvWaitFor(countsTime) {
#ifdef LIVENESS
    atomic { cvWait = cvWait | MYBIT; cvTimed = cvTimed | MYBIT; lockOwner = 0 };
    atomic {
        (cvWait & MYBIT) == 0 ->
        if
        :: (expired & MYBIT) != 0 -> expired = expired & ~MYBIT; boundPassed = boundPassed || countsTime
        :: else -> skip
        fi;
        cvTimed = cvTimed & ~MYBIT
    };
#else
    atomic { cvWait = cvWait | MYBIT; lockOwner = 0 };
    if
    :: (cvWait & MYBIT) == 0 -> skip
    :: atomic { (cvWait & MYBIT) != 0 -> cvWait = cvWait & ~MYBIT; boundPassed = boundPassed || countsTime }
    fi;
#endif
    LOCK
}

/* changed.waitFor(lock, ...) in a wait for another thread's abort: woken, or
 * the time ran out, which it does only while the reader holds an abort (an
 * abort that returns wakes the waiter, so a lost wake shows); that time
 * counts towards the bound */
inline cvWaitHeld() {
#ifdef LIVENESS
    atomic { cvWait = cvWait | MYBIT; cvHeld = cvHeld | MYBIT; lockOwner = 0 };
    atomic {
        (cvWait & MYBIT) == 0 ->
        if
        :: (expired & MYBIT) != 0 -> expired = expired & ~MYBIT; boundPassed = true
        :: else -> skip
        fi;
        cvHeld = cvHeld & ~MYBIT
    };
#else
    atomic { cvWait = cvWait | MYBIT; lockOwner = 0 };
    if
    :: (cvWait & MYBIT) == 0 -> skip
    :: atomic { (cvWait & MYBIT) != 0 && abortHeld -> cvWait = cvWait & ~MYBIT; boundPassed = true }
    fi;
#endif
    LOCK
}

/* Lifecycle::moveTo: the table's check, the change, and the notify */
inline moveTo(next) {
    d_step {
        tI = 0;
        tOk = false;
        do
        :: tI < NROWS && tFrom[tI] == state && tTo[tI] == next -> tOk = true; break
        :: tI < NROWS && !(tFrom[tI] == state && tTo[tI] == next) -> tI++
        :: tI >= NROWS -> break
        od;
        assert(tOk); /* (e) */
        tI = 0;
        tOk = false;
        state = next;
#ifndef MUTANT_DROP_MOVETO_NOTIFY
        NOTIFY_ALL
#else
        skip
#endif
    }
}

/* ---- The reader's calls ---------------------------------------------------- */

#define READER_CALL(rd) assert(lockOwner != ME); assert(rd != 0 && libAlive == rd)

/* Certis_Abort: ends an acquisition that waits (unless it ignores aborts);
 * a reader that holds on may then not return, until it lets go or never, to
 * a thread whose abort is counted as made outside the lock (the one that the
 * stops wait for; a stop's own abort call is not in its bound, and calls that
 * wait for that stop's outcome wait as long). In the liveness search a call
 * that never returns is then the reader's for good, not one the plugin owes
 * an answer. */
inline readerAbort(rd) {
    atomic {
        READER_CALL(rd); /* (f) */
        inAbort++;
        assert(inAbort == 1); /* one abort at a time */
        if
        :: acqPhase == A_WAITING && !acqStuck -> acqPhase = A_ABORTED
        :: else -> skip
        fi;
#if STUCK_READER
        if
        :: holds > 0 && counted -> abortHeld = true; holds--
#ifdef LIVENESS
           ; if :: releases == 0 -> hostsDone++ :: else -> skip fi
#endif
        :: true -> skip
        fi
#endif
    };
endAbortHeld:
    atomic { !abortHeld -> inAbort-- } /* back, perhaps much later */
}

/* Overwriting the image buffer, in two halves that the steps around it take
 * in: nobody else may fill, clear or read it in between */
#if MODEL_BUFFER
#define CLEAR_BEGIN bufUsers++; assert(bufUsers == 1); clearing = true
#define CLEAR_END if :: clearing -> bufUsers--; fpHeld = false; clearing = false :: else -> skip fi
#else
#define CLEAR_BEGIN skip
#define CLEAR_END skip
#endif
/* The loop's own clears: of a failed acquisition while it is still announced
 * (when the reader was not called, only while the loop runs), and of an
 * image nobody gets inside the host call, only while the loop runs */
#ifndef MUTANT_CLEAR_UNGATED
#define GATED_CLEAR_BEGIN CLEAR_BEGIN
#else
#define GATED_CLEAR_BEGIN skip
#endif
#define DELIVERY_CLEAR_BEGIN if :: loopRunning -> GATED_CLEAR_BEGIN :: else -> skip fi

/* CertisLibrary's close and unload, with the image buffer cleared first */
inline releaseResources(rd) {
#if MODEL_BUFFER
    atomic { CLEAR_BEGIN };
#endif
    atomic {
        CLEAR_END;
        if
        :: rd != 0 -> READER_CALL(rd); libAlive = 0
        :: else -> skip
        fi;
        rd = 0
    }
}

/* ---- CaptureHandshake and the abort helpers ------------------------------- */

#define IN_ACQ(c) (acquiring != 0 && ((c) == 0 || acquiring == (c)))

/* Aborts::abortStale: one abort in the reader at a time; a request left
 * for the thread in the reader, which looks for requests once back.
 * `snap`: a start's last retry notes, as it leaves its request, whether the
 * acquisition has yet to begin to wait. */
inline abortStale(rd, snap) {
    atomic {
        abortWanted = true;
        if
        :: snap -> myLate = (acquiring == stale && (acqPhase == A_ANNOUNCED || acqPhase == A_ENTERED))
        :: else -> skip
        fi
    };
    do
    :: atomic {
#ifdef MUTANT_TWO_ABORTS
           true -> aborting = true;
#else
           !aborting -> aborting = true;
#endif
           if :: !asHeld -> abortHolders++; asHeld = true :: else -> skip fi
       };
       if
       :: atomic { abortWanted -> abortWanted = false };
          sa = acquiring; /* S2 */
          if
          :: sa != 0 && sa != activeCapture -> readerAbort(rd)
          :: else -> skip
          fi
       :: atomic { !abortWanted -> skip }
       fi;
       atomic { aborting = false; sa = 0 };
#ifdef MUTANT_STALE_ABORT
       atomic { abortHolders--; asHeld = false };
       break
#else
       if
       :: atomic { !abortWanted -> abortHolders--; asHeld = false }; break
       :: abortWanted -> skip
       fi
#endif
    :: atomic { aborting -> if :: asHeld -> abortHolders--; asHeld = false :: else -> skip fi }; break
    od
}

/* CaptureHandshake::waitOut through CertisAdapter::retryAborts and
 * Aborts::retry: aborts until the loop is out of the acquisition, or the
 * budget has run out. The abort goes through Aborts::abortStale, with the
 * library as it is now. Whether an abort is the last one is decided by the
 * time at which it is made, so it is chosen before it; a start notes whether
 * the acquisition had not yet begun to wait when its last abort was asked
 * for (the one exception to "every stop's abort reaches the reader"). */
inline waitOut(wcap, maxRetries, isStart) {
    do
    :: atomic { !IN_ACQ(wcap) -> wRetries = 0 } -> break /* S2 */
    :: atomic {
           IN_ACQ(wcap) -> /* S2 */
           wRetries++;
           if
           :: wRetries < maxRetries -> lastRetry = false
           :: wRetries >= maxRetries || TIME_PASSES -> lastRetry = true
           fi;
           rd = library
       };
       abortStale(rd, lastRetry && isStart);
       if
       :: atomic { lastRetry -> boundPassed = true; wRetries = 0; lastRetry = false; rd = 0 }; break
       :: atomic { !lastRetry -> rd = 0 }
       fi
    od
}

/* CertisAdapter::beginStopLocked; the lock is held */
inline beginStopLocked(next) {
    moveTo(next);
    loopRunning = false;
    atomic {
        abortNeeded = (activeCapture != 0); /* S1 */
        activeCapture = 0
    };
    abortNeeded = abortNeeded || IN_ACQ(0); /* S2 */
    RAISE_WAKE
}

/* Aborts::abortStale inside an AbortOutsideLock, as slot 0 and finalize
 * make it; the lock is held at entry and exit. startCapture and
 * stopCapture below make the same, with their steps merged into theirs. */
inline abortOutsideLock(rd) {
    abortsOutside++;
    counted = true;
    UNLOCK;
    abortStale(rd, false);
    LOCK;
    abortsOutside--;
    counted = false;
    if :: abortsOutside == 0 -> NOTIFY_ALL :: else -> skip fi
}

/* CertisAdapter::mayStrandLocked: the bound has passed, the loop is in no
 * host call (H2), and the reader holds the loop (it has not ended) or an
 * abort made outside the lock */
#ifdef MUTANT_STUCK_BOUND
#define MAY_STRAND ((!loopEnded || abortsOutside != 0) && boundPassed)
#elif defined(MUTANT_NO_BOUND)
#define MAY_STRAND false
#else
#define MAY_STRAND ((!loopEnded || abortsOutside != 0) && boundPassed && !hostCall)
#endif

/* CertisAdapter::releaseIsMineLocked: nobody is left in the reader of a stop
 * that nobody waits for */
#define RELEASE_IS_MINE (loopEnded && abortsOutside == 0 && (IS_ENDING(state) || IS_STRANDED(state)))

/* CertisAdapter::strandLocked: gives up on the reader; out of the
 * acquisition (S2) the image buffer is cleared now, else it is the reader's
 * until it lets go */
inline strandLocked() {
#if MODEL_BUFFER
    atomic {
        strandAcq = IN_ACQ(0); /* S2 */
#ifndef MUTANT_KEEP_FINGERPRINT
        if :: !strandAcq -> CLEAR_BEGIN :: else -> skip fi
#endif
    };
    atomic {
        CLEAR_END;
        assert(!fpHeld || strandAcq); /* no fingerprint stays behind the answer */
        strandAcq = false;
        nextState = ((state == StoppingToDestroy || state == EndingToDestroy) -> StrandedToDestroy : Stranded)
    };
#else
    nextState = ((state == StoppingToDestroy || state == EndingToDestroy) -> StrandedToDestroy : Stranded);
#endif
    moveTo(nextState);
    nextState = 0
}

/* CertisAdapter::waitForTransitionLocked; the lock is held; wtOk is its
 * answer */
inline waitForTransitionLocked() {
    if
    :: !IS_TRANSITIONAL(state) -> wtOk = true
    :: IS_TRANSITIONAL(state) && captureThread == _pid -> wtOk = false
    :: IS_TRANSITIONAL(state) && captureThread != _pid ->
       waiters++;
       boundPassed = false;
       do
       :: !IS_TRANSITIONAL(state) -> break
       :: atomic { IS_ENDING(state) && MAY_STRAND } ->
          strandLocked();
          break
       :: IS_TRANSITIONAL(state) && !(IS_ENDING(state) && MAY_STRAND) ->
#ifdef LIVENESS
          /* Only the bound of the Ending states needs the time limit: the
             end of any other transition must wake its waiters, not leave
             them to it. */
          if
          :: IS_ENDING(state) -> cvWaitFor(true)
          :: !IS_ENDING(state) -> cvWaitPlain()
          fi
#else
          cvWaitFor(false)
#endif
       od;
       boundPassed = false;
       waiters--;
#ifndef MUTANT_DROP_NOTIFY_WAITERS
       NOTIFY_ALL;
#endif
       wtOk = true
    fi
}

/* CertisAdapter::endLifeLocked: the lock is held; frees the object */
inline endLifeLocked() {
    moveTo(Destroyed);
    do
    :: waiters != 0 -> cvWaitPlain()
    :: waiters == 0 -> break
    od;
    atomic {
        assert((slotMask & ~MYBIT) == 0); /* nobody else inside */
        assert(!freed);
        freed = true
    };
    SLOT_EXIT
}

/* CertisAdapter::finishStopLocked: the lock is held at entry, released at
 * exit; the loop has ended and no abort made outside the lock is in
 * progress */
inline finishStopLocked() {
    atomic { assert(loopEnded && abortsOutside == 0); rd = library; library = 0 };
    UNLOCK;
    releaseResources(rd);
    LOCK;
    if
    :: state == Stopping -> captureThread = 0; moveTo(Idle); SLOT_EXIT
    :: state == Ending || state == Stranded -> moveTo(Idle); SLOT_EXIT
    :: state == StoppingToDestroy -> captureThread = 0; endLifeLocked()
    :: state == EndingToDestroy || state == StrandedToDestroy -> captureThread = 0; endLifeLocked()
    :: else -> assert(false) /* only the owner of a stop ends it */
    fi
}

/* CertisAdapter::stopLoopLocked: the lock is held at entry, released at
 * exit */
inline stopLoopLocked() {
    boundPassed = false;
    UNLOCK;
    if
    :: IN_ACQ(0) -> /* S2 */
       rd = library;
       abortStale(rd, false);
       rd = 0;
       waitOut(0, R_STUCK, false)
    :: else -> skip
    fi;
    LOCK;
    do
    :: loopEnded -> break
    :: atomic { !loopEnded && MAY_STRAND -> stranded = true } ->
       strandLocked();
       SLOT_EXIT;
       break
    :: !loopEnded && !(MAY_STRAND) -> cvWaitFor(true)
    od;
    if
    :: stranded -> stranded = false; boundPassed = false
    :: else ->
       UNLOCK;
       loopExited[captureGen]; /* the join */
       LOCK;
       /* another thread's abort made outside the lock, waited for within
          the same bound, then left to release everything as it comes out */
       do
       :: abortsOutside == 0 -> break
#ifndef MUTANT_ABORT_WAIT_UNBOUNDED
       :: atomic { abortsOutside != 0 && MAY_STRAND -> stranded = true } ->
          captureThread = 0; /* joined */
          strandLocked();
          SLOT_EXIT;
          break
       :: abortsOutside != 0 && !(MAY_STRAND) -> cvWaitHeld()
#else
       :: abortsOutside != 0 -> cvWaitPlain()
#endif
       od;
       boundPassed = false;
       if
       :: stranded -> stranded = false
       :: else -> finishStopLocked()
       fi
    fi
}

/* CertisAdapter::leaveAfterAbortLocked, after an abort made outside the lock:
 * the last one out of the reader of a stop that nobody waits for releases
 * everything; the slot ends either way */
#ifndef MUTANT_LAST_OUT_FORGETS
#define LAST_OUT RELEASE_IS_MINE
#else
#define LAST_OUT false
#endif
inline leaveAfterAbort() {
    if
    :: LAST_OUT -> finishStopLocked()
    :: else -> SLOT_EXIT
    fi
}
/* The same, its choice merged into the step before it (the abort's count
 * taken down): that step either leaves the slot or sets lastOut, for
 * finishLastOut after it */
#define EXIT_UNLESS_LAST_OUT lastOut = LAST_OUT; if :: !lastOut -> SLOT_EXIT :: else -> skip fi
inline finishLastOut() {
    if
    :: lastOut -> lastOut = false; finishStopLocked()
    :: else -> skip
    fi
}

/* ---- The slots: each entered with the lock held, each leaves through
 *      SLOT_EXIT --------------------------------------------------------- */

inline startCapture() {
    if
    :: atomic { state != Running -> r = E_NOT_INIT; SLOT_EXIT }
    :: atomic { state == Running && activeCapture != 0 -> r = E_ALREADY_CAPTURING; SLOT_EXIT }
    :: atomic { state == Running && activeCapture == 0 -> cbOwner = last + 1 }; /* the callbacks, stored (release) */
       atomic {
           last++;
           cap = last;
           activeCapture = cap; /* S0 */
           unplugEnded = 0;
           RAISE_WAKE
       };
       atomic {
           sa = acquiring; /* S2; activeCapture cannot change under the lock */
           stale = (sa != 0 && sa != activeCapture -> sa : 0);
           sa = 0;
           if
           :: stale == 0 -> r = CAP_OK; startDone = cap; cap = 0; SLOT_EXIT
           :: else -> skip
           fi
       };
       if
       :: stale == 0 -> skip
       :: stale != 0 ->
          atomic { rd = library; abortsOutside++; counted = true };
          UNLOCK;
#ifndef MUTANT_START_IGNORES_STALE
          abortStale(rd, false);
          rd = 0;
          waitOut(stale, R_STOP, true);
#endif
          rd = 0;
          stale = 0;
          boundPassed = false;
          LOCK;
          atomic {
              abortsOutside--;
              counted = false;
              if :: abortsOutside == 0 -> NOTIFY_ALL :: else -> skip fi;
              r = CAP_OK;
              startDone = cap;
              cap = 0;
              EXIT_UNLESS_LAST_OUT
          };
          finishLastOut()
       fi
    fi
}

inline stopCapture() {
    if
    :: atomic { state != Running -> r = E_NOT_INIT; SLOT_EXIT }
    :: state == Running ->
       atomic {
           cap = activeCapture; /* S1 */
           activeCapture = 0;
           if
           :: cap != 0 -> fromLoop = (captureThread == _pid); rd = library; abortsOutside++; counted = true
           :: else -> skip
           fi
       };
       if
       :: atomic {
              cap == 0 ->
              r = (unplugEnded != 0 -> CAP_OK : E_NOT_CAPTURING);
              stopDone = unplugEnded;
              unplugEnded = 0;
              SLOT_EXIT
          }
       :: cap != 0 ->
#ifdef MUTANT_ABORT_UNDER_LOCK
          abortStale(rd, false);
          UNLOCK;
#else
          UNLOCK;
          RAISE_WAKE;
          abortStale(rd, false);
#endif
          rd = 0;
          if
          :: !fromLoop -> waitOut(cap, R_STOP, false)
          :: else -> skip
          fi;
          boundPassed = false;
#ifdef MUTANT_WAIT_DELIVERY
          (!hostCall || fromLoop); /* waits for the loop's bracket */
#endif
          LOCK;
          atomic {
              abortsOutside--;
              counted = false;
#ifndef MUTANT_DROP_NOTIFY
              if :: abortsOutside == 0 -> NOTIFY_ALL :: else -> skip fi;
#endif
              r = CAP_OK;
              stopDone = cap;
              cap = 0;
              fromLoop = false;
              EXIT_UNLESS_LAST_OUT
          };
          finishLastOut()
       fi
    fi
}

inline initialize() {
    waitForTransitionLocked();
    if
    :: atomic { !wtOk -> r = E_ALREADY_INIT; SLOT_EXIT }
    :: atomic { wtOk && IS_STRANDED(state) -> r = E_LIBRARY; SLOT_EXIT }
    :: atomic { wtOk && !IS_STRANDED(state) && state != Idle -> r = E_ALREADY_INIT; SLOT_EXIT }
    :: wtOk && state == Idle ->
       /* joinEndedThreadLocked: a thread that ended itself; it takes the
          lock no more */
       if
       :: captureThread != 0 -> loopExited[captureGen]; captureThread = 0
       :: else -> skip
       fi;
       moveTo(Starting);
       UNLOCK;
       /* the reader library loaded: its own code, not under the lock */
       atomic { assert(lockOwner != ME); libAlive = curGen + 1; rd = libAlive };
       LOCK;
       if
       :: state == Starting ->
          atomic {
              library = rd;
              rd = 0;
              /* handshake.reset() */
              activeCapture = 0;
              acquiring = 0;
              hostCall = false;
              loopEnded = false;
              unplugEnded = 0;
              loopRunning = true;
              curGen++;
              captureGen = curGen;
              captureThread = run Loop(curGen)
          };
          moveTo(Running);
          r = CAP_OK;
          SLOT_EXIT
       :: state != Starting ->
          /* a slot 0 that could not wait came meanwhile: undone */
          UNLOCK;
          releaseResources(rd);
          LOCK;
          if
          :: state == StartingToDestroy -> r = E_LIBRARY; endLifeLocked()
          :: else -> moveTo(Idle); SLOT_EXIT
          fi
       fi
    fi
}

inline finalize() {
    if
    :: IS_STOP_IN_PROGRESS(state) ->
       if :: captureThread != _pid -> quietGen = curGen :: else -> skip fi;
       waitForTransitionLocked();
       r = E_NOT_INIT;
       SLOT_EXIT
    :: !IS_STOP_IN_PROGRESS(state) && state != Running ->
       if :: captureThread != _pid -> quietGen = curGen :: else -> skip fi;
       r = E_NOT_INIT;
       SLOT_EXIT
    :: atomic { state == Running && captureThread == _pid -> r = E_CAPTURE_THREAD; SLOT_EXIT }
    :: state == Running && captureThread != _pid ->
       quietGen = curGen;
       beginStopLocked(Stopping);
       abortNeeded = false;
       r = CAP_OK;
       stopLoopLocked()
    fi
}

inline destroy() {
    onCapture = (captureThread == _pid);
    if
    :: onCapture -> hostCallsEnded = true
    :: else -> quietGen = curGen
    fi;
    do
    :: state == Destroyed || state == StartingToDestroy || state == StoppingToDestroy ||
       state == EndingToDestroy || state == StrandedToDestroy ->
       SLOT_EXIT;
       break
    :: state == Stranded -> moveTo(StrandedToDestroy); SLOT_EXIT; break
    :: state == Idle ->
       if
       :: captureThread != 0 -> loopExited[captureGen]; captureThread = 0
       :: else -> skip
       fi;
       endLifeLocked();
       break
    :: state == Running && onCapture ->
       atomic { rd = library };
       beginStopLocked(EndingToDestroy);
       if
       :: abortNeeded -> abortOutsideLock(rd); rd = 0; abortNeeded = false; leaveAfterAbort()
       :: else -> rd = 0; SLOT_EXIT
       fi;
       break
    :: state == Running && !onCapture ->
       beginStopLocked(StoppingToDestroy);
       abortNeeded = false;
       stopLoopLocked();
       break
    :: (state == Starting || state == Stopping || state == Ending) && !onCapture ->
       waitForTransitionLocked(); /* then as in the state it led to */
       quietGen = curGen
    :: (state == Starting || state == Stopping || state == Ending) && onCapture ->
       nextState = TO_DESTROY(state);
       moveTo(nextState);
       nextState = 0;
       SLOT_EXIT;
       break
    od;
    onCapture = false;
    r = CAP_OK
}

/* What every thread that calls a slot keeps of it. */
#define SLOT_LOCALS \
    byte r, cap, stale, rd, sa, wRetries, quietGen, stopDone, startDone, nextState; \
    bool fromLoop, asHeld, boundPassed, wtOk, abortNeeded, onCapture, stranded, lastRetry, myLate, strandAcq, counted, \
        clearing, lastOut

/* ---- The host's threads ---------------------------------------------------- */

#define HLOCK atomic { hostLock == 0 -> hostLock = ME }
#define HUNLOCK hostLock = 0

proctype Host(byte id) {
    SLOT_LOCALS;
    byte step, plan, op;
    bool heldHostLock;
    do
    :: step < PLAN_STEPS ->
       atomic { /* the host's own choice of its next call */
           plan = (id == 0 -> (step == 0 -> P0 : (step == 1 -> P1 : P2)) : (step == 0 -> P3 : (step == 1 -> P4 : P5)));
           op = 0;
           if
           :: (plan & OP_START) != 0 -> op = OP_START
           :: (plan & OP_STOP) != 0 -> op = OP_STOP
           :: (plan & OP_INIT) != 0 -> op = OP_INIT
           :: (plan & OP_FINAL) != 0 -> op = OP_FINAL
           :: (plan & OP_DESTROY) != 0 -> op = OP_DESTROY
           :: plan == 0 -> skip
           fi;
           plan = 0;
           heldHostLock = (HOST_LOCK && (op == OP_START || op == OP_STOP || op == OP_INIT))
       };
       if
       :: heldHostLock -> HLOCK
       :: else -> skip
       fi;
       if
       :: op == 0 -> skip
       :: op != 0 && op != OP_DESTROY ->
          if
          :: atomic { lockOwner == 0 && !slot0Begun -> lockOwner = ME; slotMask = slotMask | MYBIT } ->
             if
#if (PLANNED & OP_START)
             :: op == OP_START -> startCapture()
#endif
#if (PLANNED & OP_STOP)
             :: op == OP_STOP -> stopCapture()
#endif
#if (PLANNED & OP_INIT)
             :: op == OP_INIT -> initialize()
#endif
#if (PLANNED & OP_FINAL)
             :: op == OP_FINAL -> finalize()
#endif
             fi
          :: atomic { slot0Begun -> skip } /* the object may be gone */
          fi
       :: op == OP_DESTROY ->
          if
          :: atomic { lockOwner == 0 && !slot0Begun -> lockOwner = ME; slotMask = slotMask | MYBIT; slot0Begun = true } ->
#if (PLANNED & OP_DESTROY)
             destroy()
#else
             skip
#endif
          :: atomic { slot0Begun -> skip }
          fi
       fi;
       atomic {
           if
           :: heldHostLock -> HUNLOCK; heldHostLock = false
           :: else -> skip
           fi;
           op = 0;
           r = 0;
           step++
       }
    :: step >= PLAN_STEPS -> break
    od;
    hostsDone++
}

/* ---- The capture loop: CertisAdapter::run, on the capture thread ------- */

#define CB_PLUG 1
#define CB_UNPLUG 2
#define CB_DOWN 3
#define CB_IMAGE 4
#define CB_UP 5

proctype Loop(byte gen) {
    SLOT_LOCALS;
    byte lcap, cbRead, cbKind, cbOp;
    bool lok, present0, needPause;

    plugged = false;
    do
#ifdef LIVENESS
    :: loopRunning -> /* acquire */
       if /* once every host call has answered, the loop may run on for ever */
       :: hostsDone == NHOSTS -> progressPass: skip
       :: else -> skip
       fi;
       atomic {
#else
    :: atomic {
           loopRunning -> /* acquire */
#endif
           /* --- probe() --- */
#if STUCK_READER
           READER_CALL(library);
           if
           :: holds > 0 -> probeHeld = true; holds--
           :: true -> skip
           fi
       };
endProbe:
       atomic { !probeHeld -> present0 = present; /* returns once the reader lets go */
#else
           READER_CALL(library);
           present0 = present;
#endif
           if
           :: present0 == plugged -> present0 = false; goto PROBED /* no change */
           :: else -> skip
           fi
       };
       hostCall = true; /* H1 */
       if
       :: atomic { !loopRunning -> hostCall = false; present0 = false }
       :: loopRunning ->
          plugged = present0;
          if
          :: present0 -> cbKind = CB_PLUG; goto CALLBACK
          :: !present0 ->
             LOCK;
             atomic { unplugEnded = activeCapture; activeCapture = 0 }; /* S1 */
             UNLOCK;
             cbKind = CB_UNPLUG;
             goto CALLBACK
          fi;
AFTER_UNPLUG:
          LOCK;
          unplugEnded = 0;
          UNLOCK;
AFTER_PLUG:
          atomic { hostCall = false; present0 = false }
       fi;
PROBED:
       atomic {
           lcap = activeCapture; /* handshake.active() */
           needPause = (lcap == 0)
#ifndef LIVENESS
           ; if :: lcap == 0 -> needPause = false; goto PASSED :: else -> skip fi /* the idle pause */
#endif
       };
       if
       :: lcap == 0 -> skip /* the idle pause */
       :: lcap != 0 ->
          /* --- acquire() --- */
#ifndef MUTANT_DEKKER
          acquiring = lcap; /* L1 */
          atomic {
              lok = (activeCapture == lcap); /* L2 */
#else
          lok = (activeCapture == lcap); /* L2 */
          atomic {
              acquiring = lcap; /* L1 */
#endif
              if
              :: lok -> /* Certis_GetFingerprint: begins */
                 READER_CALL(library);
                 acqPhase = (present -> A_ENTERED : A_FAILED);
                 if
                 :: holds > 0 && present -> acqStuck = true; holds--
                 :: true -> skip
                 fi
              :: !lok && loopRunning -> GATED_CLEAR_BEGIN
              :: !lok && !loopRunning -> skip
              fi
          };
          if
          :: lok ->
             atomic { /* begins to wait, unless unplugged meanwhile */
                 if :: acqPhase == A_ENTERED -> acqPhase = A_WAITING :: else -> skip fi
             };
endAcquisition:
             atomic {
                 acqPhase == A_FINGER || acqPhase == A_ABORTED || acqPhase == A_FAILED ->
                 lok = (acqPhase == A_FINGER);
                 if :: !lok -> GATED_CLEAR_BEGIN :: else -> skip fi
             }
          :: !lok -> skip
          fi;
          atomic { /* endAcquisition (release) */
              CLEAR_END;
              acquiring = 0;
              acqPhase = A_NONE;
              acqStuck = false;
              needPause = (!lok && activeCapture == lcap) /* a pause after a failed acquisition */
          };
#ifdef MUTANT_CLEAR_UNGATED
          if /* as the loop once cleared: after the acquisition, always */
          :: !lok -> atomic { CLEAR_BEGIN }; atomic { CLEAR_END }
          :: else -> skip
          fi;
#endif

          if
          :: !lok -> skip
          :: lok ->
             /* --- deliver() --- */
             hostCall = true; /* H1 */
#ifdef MUTANT_CALLBACKS_AFTER_L3
             atomic { lok = (activeCapture == lcap); if :: lok -> assert(!stopAnswered[lcap]) :: else -> DELIVERY_CLEAR_BEGIN fi }; /* L3 */
             cbRead = cbOwner;
#else
             cbRead = cbOwner; /* the callbacks (acquire) */
#ifdef MUTANT_SKIP_L3
             atomic { lok = true; assert(!stopAnswered[lcap]) };
#else
             atomic { lok = (activeCapture == lcap); if :: lok -> assert(!stopAnswered[lcap]) :: else -> DELIVERY_CLEAR_BEGIN fi }; /* L3, (a) */
#endif
#endif
             if
             :: atomic { !lok -> CLEAR_END; hostCall = false; cbRead = 0 } /* stopped: nobody's image */
#ifdef MUTANT_CLEAR_UNGATED
                ; atomic { CLEAR_BEGIN }; atomic { CLEAR_END } /* after the host call, always */
#endif
             :: lok ->
                assert(cbRead == lcap); /* (b) */
                cbKind = CB_DOWN;
                goto CALLBACK;
AFTER_DOWN:
                if
                :: !hostCallsEnded -> cbKind = CB_IMAGE; goto CALLBACK
                :: hostCallsEnded -> skip
                fi;
AFTER_IMAGE:
                if
                :: !hostCallsEnded -> cbKind = CB_UP; goto CALLBACK
                :: hostCallsEnded -> skip
                fi;
AFTER_UP:
                atomic { hostCall = false; cbRead = 0 }
             fi
          fi
       fi;
#ifdef LIVENESS
       atomic { lcap = 0; lok = false; loopPausing = needPause; needPause = false };
       atomic { !loopPausing || wakeRaised -> loopPausing = false; wakeRaised = false } /* the pause: a wake or the time ends it */
#else
       atomic { lcap = 0; lok = false; needPause = false };
PASSED:
       skip
#endif
    :: !loopRunning -> break
    od;

    /* --- end() --- */
    plugged = false;
    LOCK;
#if MODEL_BUFFER && !defined(MUTANT_KEEP_AFTER_END)
    atomic { CLEAR_BEGIN }; /* out of the reader for good: no fingerprint waits for the release */
    atomic { CLEAR_END };
#endif
    atomic {
        activeCapture = 0; /* S1 */
        loopEnded = true;
        NOTIFY_ALL
    };
    if
    :: RELEASE_IS_MINE -> finishStopLocked()
    :: else -> UNLOCK
    fi;
    loopExited[gen] = true;
    goto DONE;

    /* --- a host callback, on this thread --- */
CALLBACK:
    atomic {
        assert(!quiet[gen]);     /* nothing after finalize or slot 0 answered */
        assert(!hostCallsEnded); /* nothing after slot 0 from a callback */
        assert(cbKind != CB_IMAGE || bufUsers == 0); /* the host reads the buffer */
#if HOST_LOCK
        hostLock == 0 -> hostLock = ME
    };
    HUNLOCK;
    atomic {
#endif
        if
        :: true
        :: cbBudget > 0 && (CB_OPS & OP_START) != 0 && lockOwner == 0 -> cbBudget--; lockOwner = ME; slotMask = slotMask | MYBIT;
           cbOp = OP_START
        :: cbBudget > 0 && (CB_OPS & OP_STOP) != 0 && lockOwner == 0 -> cbBudget--; lockOwner = ME; slotMask = slotMask | MYBIT;
           cbOp = OP_STOP
        :: cbBudget > 0 && (CB_OPS & OP_FINAL) != 0 && lockOwner == 0 -> cbBudget--; lockOwner = ME; slotMask = slotMask | MYBIT;
           cbOp = OP_FINAL
        :: cbBudget > 0 && (CB_OPS & OP_DESTROY) != 0 && lockOwner == 0 -> cbBudget--; lockOwner = ME; slotMask = slotMask | MYBIT;
           slot0Begun = true; cbOp = OP_DESTROY
        fi
    };
    if
    :: cbOp == 0 -> skip
#if (CB_OPS & OP_START)
    :: cbOp == OP_START -> startCapture()
#endif
#if (CB_OPS & OP_STOP)
    :: cbOp == OP_STOP -> stopCapture()
#endif
#if (CB_OPS & OP_FINAL)
    :: cbOp == OP_FINAL -> finalize()
#endif
#if (CB_OPS & OP_DESTROY)
    :: cbOp == OP_DESTROY -> destroy()
#endif
    fi;
    atomic {
        r = 0;
        cbOp = 0;
        if
        :: cbKind == CB_PLUG -> goto AFTER_PLUG
        :: cbKind == CB_UNPLUG -> goto AFTER_UNPLUG
        :: cbKind == CB_DOWN -> goto AFTER_DOWN
        :: cbKind == CB_IMAGE -> goto AFTER_IMAGE
        :: cbKind == CB_UP -> goto AFTER_UP
        fi
    };
DONE:
    skip
}

#ifdef LIVENESS
/* Time passes when nothing else can move, and ends every timed wait at once. */
proctype Clock() {
end:
    do
    :: atomic {
           timeout && (cvTimed != 0 || loopPausing || (abortHeld && cvHeld != 0)) ->
           if
           :: abortHeld -> expired = expired | cvHeld; cvWait = cvWait & ~cvHeld; cvHeld = 0
           :: else -> skip
           fi;
           expired = expired | cvTimed;
           cvWait = cvWait & ~cvTimed;
           cvTimed = 0;
           loopPausing = false
       }
    :: atomic { /* nothing can move and a call is unanswered: a cycle for the search */
           timeout && cvTimed == 0 && !loopPausing && !(abortHeld && cvHeld != 0) && hostsDone < NHOSTS -> skip
       }
    od
}
#endif

/* ---- What the world does to the reader ---------------------------------- */

proctype Reader() {
    byte unplugs, plugs;
end:
    do
    :: atomic {
           fingers > 0 && acqPhase == A_WAITING ->
           assert(!FINGER_LOST); /* every stop's abort reaches the reader */
           assert(bufUsers == 0); /* the reader fills the buffer */
           fpHeld = MODEL_BUFFER;
           acqPhase = A_FINGER;
           fingers--
       }
    :: atomic {
           unplugs < MAX_UNPLUGS && present ->
           present = false;
           unplugs++;
           if
           :: (acqPhase == A_WAITING || acqPhase == A_ENTERED) && !acqStuck -> acqPhase = A_FAILED
           :: else -> skip
           fi
       }
    :: atomic { plugs < unplugs && !present -> present = true; plugs++ }
    :: atomic {
           releases > 0 && (probeHeld || abortHeld || (acqStuck && (acqPhase == A_WAITING || acqPhase == A_ENTERED))) ->
           releases--;
           if
           :: probeHeld -> probeHeld = false
           :: abortHeld -> abortHeld = false
           :: else -> acqPhase = A_FAILED
           fi
       }
    od
}

/* Once every host call has answered and nobody is in the reader any more
 * (the loop ended, no abort under way), everything is released: whoever came
 * out of the reader last released it, and no fingerprint stays behind. */
/* Once the loop is out of the reader for good, no fingerprint stays in the
 * buffer, however long another thread's abort holds up the release. (No new
 * loop fills it before curGen moves on.) */
proctype Leftover() {
endLeftover:
    atomic { MODEL_BUFFER && loopExited[curGen] && fpHeld -> assert(!fpHeld) }
}

proctype Monitor() {
    bool allReleased;
endMonitor:
    atomic {
        hostsDone == NHOSTS && inAbort == 0 && loopExited[curGen] ->
        allReleased = (freed || (state == Idle && libAlive == 0 && !fpHeld));
        assert(allReleased)
    }
}

init {
    d_step {
        /* LifecycleTable::transitions (plugin/Constants.h), row by row */
        ROW(0, Idle, Starting);
        ROW(1, Idle, Destroyed);
        ROW(2, Starting, Running);
        ROW(3, Starting, Idle);
        ROW(4, Starting, StartingToDestroy);
        ROW(5, StartingToDestroy, Destroyed);
        ROW(6, Running, Stopping);
        ROW(7, Running, StoppingToDestroy);
        ROW(8, Running, Ending);
        ROW(9, Running, EndingToDestroy);
        ROW(10, Stopping, StoppingToDestroy);
        ROW(11, Ending, EndingToDestroy);
        ROW(12, Stopping, Idle);
        ROW(13, Ending, Idle);
        ROW(14, StoppingToDestroy, Destroyed);
        ROW(15, EndingToDestroy, Destroyed);
        ROW(16, Stopping, Stranded);
        ROW(17, StoppingToDestroy, StrandedToDestroy);
        ROW(18, Ending, Stranded);
        ROW(19, EndingToDestroy, StrandedToDestroy);
        ROW(20, Stranded, StrandedToDestroy);
        ROW(21, Stranded, Idle);
        ROW(22, StrandedToDestroy, Destroyed);
#ifdef DROP_ROW
        tFrom[DROP_ROW] = 255;
        tTo[DROP_ROW] = 255;
#endif
    };
    /* How many calls the reader holds on to and lets go of, and how many
       fingers are placed. In the safety search an event that has not come
       yet is one that may never come; in the liveness search an event that
       can come does before time passes, so there a reader that never lets
       go and a finger never placed are chosen here. */
    holds = (STUCK_READER -> 1 : 0);
    releases = holds;
    fingers = MAX_FINGERS;
#ifdef LIVENESS
    if
    :: skip
    :: STUCK_READER -> releases = 0
    :: !STUCK_READER -> fingers = 0
    fi;
#endif
    atomic {
#if PRE_INIT
        /* initialize has run: the library loaded, the loop started */
        state = Running;
        libAlive = 1;
        library = 1;
        loopRunning = true;
        curGen = 1;
        captureGen = 1;
        captureThread = run Loop(1);
#endif
        run Host(0);
        run Host(1);
        run Reader();
        run Monitor();
        run Leftover();
#ifdef LIVENESS
        run Clock()
#endif
    }
}

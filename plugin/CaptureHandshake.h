// The handshake between the threads that start and stop a capture and the
// capture loop, with no lock on the image's path.
//
// What it guarantees: once stop() has returned a capture's number,
//   (a) the loop makes no new reader acquisition for that capture, and an
//       acquisition already under way is seen by inAcquisition() and by
//       staleAcquisition();
//   (b) no bracket (11, image, 10) of that capture begins; one that had begun
//       completes, on the callbacks it began with;
//   (c) no image of that capture reaches a newer capture's callbacks;
//   (d) once a stop has also seen the loop out of every host call
//       (inHostCall() false), the loop makes no host call at all until it is
//       started again: a finalize that gives up on a reader that holds on to
//       the loop may answer then, and nothing reaches the host after it.
//
// Why, step by step. These operations carry the proof and are sequentially
// consistent, so that they fall into one total order that every thread
// agrees on:
//   S0  start() publishes the capture's number in `active`;
//   S1  stop() clears `active` (an exchange);
//   S2  inAcquisition() and staleAcquisition() read `acquiring`, after S1 on
//       the stopping thread;
//   L1  beginAcquisition() stores the capture into `acquiring`;
//   L2  beginAcquisition() then reads `active`;
//   L3  beginDelivery() reads `active`, after the acquisition returned;
//   H1  enterHostCall() sets `hostCall`, before the loop reads whether it may
//       call the host (L3, or the loop's stop flag before a plug event);
//   H2  inHostCall() reads `hostCall`, after the stop (S1, and the loop's stop
//       flag cleared) on the stopping thread.
// They are the named private operations below, each with the one order
// `proofOrder`; a test fails to compile if that order is weakened, so no
// other order can be written at one of them without changing that line.
// (a) Dekker's pattern: S1 before S2, L1 before L2. In the total order either
//     L2 comes after S1, so the loop sees the capture stopped and does not
//     call the reader; or S1 comes after L2, so S2 comes after L1 and the
//     stopper sees the acquisition and aborts it. With acquire and release
//     alone both reads could see the old values and both sides would go on.
// (b) A bracket begins only when L3 reads the capture's own number. If S1 comes
//     first in the total order, L3 reads 0 or a newer number, never this one.
//     stop() returns after S1, so a bracket that begins after its return is
//     impossible; one whose L3 came before S1 had begun, and completes.
// (c) Numbers are never reused (they wrap only after 2^32 captures), so L3
//     never mistakes a newer capture for an older one. The callbacks that
//     start() stores (release) before it publishes the number (S0) are read
//     by beginDelivery (acquire) before L3: a read that sees a newer
//     capture's callbacks happens after that capture was started, and so
//     after the stop that let it start, and L3 then fails.
// (d) Dekker's pattern again, H1 before L3 (or the stop flag) on the loop,
//     the stop before H2 on the stopper. Either H2 sees the loop in a host
//     call, and the stopper goes on waiting; or the loop's read comes after
//     the stop and it makes no host call. The loop clears `hostCall` only
//     after its host calls (release), so a stale read of it only makes the
//     stopper wait longer.
//
// Every stop's abort reaches the reader. An abort that reaches the reader
// before its acquisition waits is lost, so an acquisition of a stopped
// capture can still wait after every retry of its stop, or after a stop
// whose abort was left to another thread's (one abort in the reader at a
// time). The lifecycle sees to it that an abort reaches it after all:
//   - a thread that finds another's abort under way leaves a request, and the
//     thread in the reader's abort makes another once it is back, while
//     staleAcquisition() still names an acquisition;
//   - the next start() is followed by a look at staleAcquisition(): the
//     caller aborts that acquisition and waits it out, within the same
//     budget as a stop.
// So with a reader that honours an abort once its acquisition waits, an
// acquisition of a stopped capture that waits when a startCapture comes is
// aborted before that start answers, unless the start's last retry was left
// to a thread that makes it only later (the model's STRICT_FINGER check
// shows that case); one that waits when another thread's abort returns is
// aborted by that thread.
//
// Callers serialise start() and stop() under the lifecycle lock, the loop's
// own stops (on unplug and at its end) included. Anything else here may be
// relaxed. Do not weaken S0, S1, S2, L1, L2, L3, H1 or H2.
//
// The handshake, the lifecycle and the loop are modelled in
// plugin/model/capture.pml (Promela; scripts/model-check runs Spin on it, and
// scripts/test runs that where Spin is installed). Over every interleaving of
// bounded runs it checks (a) and (b) above, that every stop's abort reaches
// the reader, never two aborts at once, no reader call under the lifecycle
// lock, every state change a row of the table, no callback after finalize or
// slot 0 has answered, no deadlock with a host lock that the callbacks take,
// and that every call answers; each planted fault (a weakened Dekker pair,
// L3 skipped, ...) must fail it. A change to the handshake, the slots'
// locking or the table changes the model in the same commit.
#ifndef CERTIS_PLUGIN_CAPTUREHANDSHAKE_H
#define CERTIS_PLUGIN_CAPTUREHANDSHAKE_H

#include "contract/CapturePlugin.h"

#include <atomic>
#include <stdint.h>

class CaptureHandshake {
  public:
    // The order of every operation the proof names: here, and nowhere else.
    static constexpr std::memory_order proofOrder = std::memory_order_seq_cst;

    CaptureHandshake();

    // --- The host's side: start, stop, wait out ---------------------------

    // Forgets every capture; for a loop about to begin. No capture thread
    // may be running.
    void reset();

    // Starts a capture with these callbacks (either may be null) and returns
    // its number, never 0. Callers serialise starts and stops (the lifecycle
    // lock), and start only while active() is 0.
    uint32_t start(StatusCallback status, ImageCallback image);

    // Ends the active capture and returns its number; 0 when none was active.
    uint32_t stop();

    // The active capture's number, 0 when none.
    uint32_t active() const;

    // Whether the loop is inside a reader acquisition for `capture` (for any
    // capture when 0).
    bool inAcquisition(uint32_t capture) const;

    // The capture whose acquisition the loop is inside of, when that capture
    // is no longer the active one; 0 when there is none.
    uint32_t staleAcquisition() const;

    // Whether the loop may be making a host call, or be about to make one.
    bool inHostCall() const;

    // Waits until the loop is out of the acquisition of `capture` (any when
    // 0), calling `abort(context)` again and again, ever less often: after
    // 1, 2, 4 ... ms, then every `maxGapMs`. With `budgetMs` not 0 it gives up
    // once its own waiting (the abort calls not counted) would pass that, but
    // it always makes one retry. Blocks; never waits for a callback.
    void waitOut(uint32_t capture, bool (*abort)(void* context), void* context, uint32_t budgetMs,
                 uint32_t maxGapMs) const;

    // --- The capture loop's side ---------------------------------------------

    // Announces an acquisition for `capture`; false when that capture has
    // ended, in which case the reader must not be called. Always followed by
    // endAcquisition.
    bool beginAcquisition(uint32_t capture);
    void endAcquisition();

    // Whether a bracket for `capture` may begin; if so, the callbacks it
    // began with are in `status` and `image`. Called between enterHostCall
    // and leaveHostCall.
    bool beginDelivery(uint32_t capture, StatusCallback& status, ImageCallback& image) const;

    // Around everything of the loop that may call the host: set before the
    // loop reads whether it may, cleared once its host calls are over.
    void enterHostCall();
    void leaveHostCall();

  private:
    // The operations of the proof, each with proofOrder.
    void publishActive(uint32_t capture) { activeCapture.store(capture, proofOrder); }   // S0
    uint32_t clearActive() { return activeCapture.exchange(0, proofOrder); }             // S1
    uint32_t readAcquiring() const { return acquiring.load(proofOrder); }                // S2
    void announceAcquisition(uint32_t capture) { acquiring.store(capture, proofOrder); } // L1
    uint32_t readActive() const { return activeCapture.load(proofOrder); }               // L2, L3
    void markHostCall() { hostCall.store(true, proofOrder); }                            // H1
    bool readHostCall() const { return hostCall.load(proofOrder); }                      // H2

    // The number the latest capture was given. Written by start() only,
    // under the caller's lock.
    uint32_t last;
    std::atomic<uint32_t> activeCapture; // S0, S1, L2, L3
    std::atomic<uint32_t> acquiring;     // L1, S2
    std::atomic<bool> hostCall;          // H1, H2
    std::atomic<StatusCallback> statusCallback;
    std::atomic<ImageCallback> imageCallback;
};

#endif

// The handshake between the threads that start and stop a capture and the
// capture loop, with no lock on the image's path.
//
// What it guarantees: once stop() has returned a capture's number,
//   (a) the loop makes no new reader acquisition for that capture, and an
//       acquisition already under way is seen by inAcquisition();
//   (b) no bracket (11, image, 10) of that capture begins; one that had begun
//       completes, on the callbacks it began with;
//   (c) no image of that capture reaches a newer capture's callbacks.
//
// Why, step by step. Five operations carry the proof and are sequentially
// consistent (memory_order_seq_cst), so that they fall into one total order
// that every thread agrees on:
//   S1  stop() clears `active` (an exchange);
//   S2  inAcquisition() reads `acquiring`, after S1 on the stopping thread;
//   L1  beginAcquisition() stores the capture into `acquiring`;
//   L2  beginAcquisition() then reads `active`;
//   L3  beginDelivery() reads `active`, after the acquisition returned.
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
//     start() stores (release) before it publishes the number (S0, seq_cst)
//     are read by beginDelivery (acquire) before L3: a read that sees a newer
//     capture's callbacks happens after that capture was started, and so
//     after the stop that let it start, and L3 then fails.
// Anything else here may be relaxed. Do not weaken S1, S2, L1, L2, L3 or S0.
#ifndef CERTIS_PLUGIN_CAPTUREHANDSHAKE_H
#define CERTIS_PLUGIN_CAPTUREHANDSHAKE_H

#include "contract/CapturePlugin.h"

#include <atomic>
#include <stdint.h>

class CaptureHandshake {
  public:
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
    // began with are in `status` and `image`.
    bool beginDelivery(uint32_t capture, StatusCallback& status, ImageCallback& image) const;

  private:
    // The number the latest capture was given. Written by start() only,
    // under the caller's lock.
    uint32_t last;
    std::atomic<uint32_t> activeCapture; // S0, S1, L2, L3
    std::atomic<uint32_t> acquiring;     // L1, S2
    std::atomic<StatusCallback> statusCallback;
    std::atomic<ImageCallback> imageCallback;
};

#endif

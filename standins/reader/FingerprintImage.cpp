#include "standins/reader/FingerprintImage.h"

#include "library/CertisApi.h"

#include <math.h>

namespace {

// A small deterministic generator (xorshift32) so that images do not depend
// on the C library.
struct Random {
    uint32_t state;
    explicit Random(uint32_t seed) : state(seed != 0 ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Uniform in [-1, 1].
    double symmetric() { return (next() & 0xFFFFFF) / double(0x7FFFFF) - 1.0; }
};

const double pi = 3.14159265358979323846;
const double ridgePeriod = 9.0; // pixels at 500 ppi

} // namespace

void renderFingerprint(unsigned char* out, uint32_t seed, uint32_t placement) {
    Random finger(seed);
    // The finger itself: where its core sits, how its ridges bend, and where
    // ridges end or fork (minutiae).
    const double coreX = 8.0 * finger.symmetric();
    const double coreY = -40.0 + 12.0 * finger.symmetric();
    const double warpPhase = pi * finger.symmetric();
    const double flatten = 34.0 + 8.0 * finger.symmetric();
    const int minutiaCount = 7;
    double minutiaX[minutiaCount], minutiaY[minutiaCount], minutiaSign[minutiaCount];
    for (int i = 0; i < minutiaCount; ++i) {
        minutiaX[i] = 80.0 * finger.symmetric();
        minutiaY[i] = 120.0 * finger.symmetric();
        minutiaSign[i] = finger.next() & 1 ? 1.0 : -1.0;
    }

    Random pose(seed * 2654435761u + placement * 40503u + 1u);
    // Each placement lands a little shifted and rotated.
    const double shiftX = 12.0 * pose.symmetric();
    const double shiftY = 16.0 * pose.symmetric();
    const double angle = (8.0 * pi / 180.0) * pose.symmetric();
    const double cosA = cos(angle);
    const double sinA = sin(angle);

    Random noise(seed ^ (placement * 0x85EBCA6Bu) ^ 0xC2B2AE35u);
    const double centreX = CERTIS_IMAGE_WIDTH / 2.0 + shiftX;
    const double centreY = CERTIS_IMAGE_HEIGHT / 2.0 + 10.0 + shiftY;

    for (int y = 0; y < CERTIS_IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < CERTIS_IMAGE_WIDTH; ++x) {
            // Into the finger's own frame.
            const double dx = x - centreX;
            const double dy = y - centreY;
            const double u = cosA * dx + sinA * dy;
            const double v = -sinA * dx + cosA * dy;

            // The contact area: an ellipse with a soft rim.
            const double ex = u / 118.0;
            const double ey = (v + 8.0) / 182.0;
            const double contact = 1.0 - (ex * ex + ey * ey);
            double pressure = contact * 7.0;
            pressure = pressure < 0.0 ? 0.0 : (pressure > 1.0 ? 1.0 : pressure);

            // Ridge phase in pixels. Around the core the ridges loop; below
            // it horizontal distance counts less and less, so the ridges
            // flatten out towards the crease as on a real finger. A slow warp
            // bends them like a real orientation field.
            const double cu = u - coreX + 6.0 * sin(v / 47.0 + warpPhase);
            const double cv = v - coreY + 4.0 * sin(u / 39.0 - warpPhase);
            const double below = cv > 0.0 ? cv / flatten : 0.0;
            const double squeeze = 1.0 / (1.0 + below * below);
            double phase = sqrt(cu * cu * squeeze + cv * cv);
            // Each minutia is a phase singularity: one ridge more on one side
            // of it than on the other, so a ridge ends or forks there.
            for (int i = 0; i < minutiaCount; ++i)
                phase += minutiaSign[i] * ridgePeriod / (2.0 * pi) *
                         atan2(v - minutiaY[i], u - minutiaX[i]);
            const double wave = cos(2.0 * pi * phase / ridgePeriod);
            // Flat-topped ridges rather than a pure sine.
            double ridge = 0.5 + 0.5 * tanh(2.2 * wave) / tanh(2.2);

            double value = 238.0 - pressure * (60.0 + 140.0 * ridge);
            value += 9.0 * noise.symmetric();
            value = value < 0.0 ? 0.0 : (value > 255.0 ? 255.0 : value);
            out[y * CERTIS_IMAGE_WIDTH + x] = static_cast<unsigned char>(value + 0.5);
        }
    }
}

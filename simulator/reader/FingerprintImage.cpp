#include "simulator/reader/FingerprintImage.h"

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
    // The finger itself: where its core sits and how its ridges bend.
    const double coreX = 6.0 * finger.symmetric();
    const double coreY = -25.0 + 10.0 * finger.symmetric();
    const double warpPhase = pi * finger.symmetric();
    const double stretch = 0.12 + 0.05 * finger.symmetric();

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

            // Ridge phase: a whorl around the core. The angular term adds one
            // period per turn, so the ridges close up without a seam; the
            // slow warp bends them like a real orientation field.
            const double cu = u - coreX;
            const double cv = v - coreY;
            const double radius = sqrt(cu * cu + cv * cv);
            const double theta = atan2(cv, cu);
            const double phase = radius * (1.0 + stretch * cos(2.0 * theta)) +
                                 ridgePeriod * theta / (2.0 * pi) +
                                 5.0 * sin(u / 43.0 + warpPhase) * cos(v / 61.0);
            const double ridge = 0.5 + 0.5 * cos(2.0 * pi * phase / ridgePeriod);

            double value = 236.0 - pressure * (70.0 + 120.0 * ridge);
            value += 7.0 * noise.symmetric();
            value = value < 0.0 ? 0.0 : (value > 255.0 ? 255.0 : value);
            out[y * CERTIS_IMAGE_WIDTH + x] = static_cast<unsigned char>(value + 0.5);
        }
    }
}

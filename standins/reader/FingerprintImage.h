// Synthetic fingerprint images for the simulated reader.
#ifndef CERTIS_STANDINS_READER_FINGERPRINTIMAGE_H
#define CERTIS_STANDINS_READER_FINGERPRINTIMAGE_H

#include <stdint.h>

// Renders one 300 x 428 greyscale placement of a synthetic finger into `out`:
// dark ridges about 9 px apart around a core, inside an elliptical contact
// area on a light background. `seed` picks the finger and the noise;
// `placement` shifts and rotates it slightly. Deterministic.
void renderFingerprint(unsigned char* out, uint32_t seed, uint32_t placement);

#endif

// SHA-256 (FIPS 180-4), for the checksums that certis-capture shows and
// compares with a package's SHA256SUMS.
#ifndef CERTIS_TOOLS_COMMON_SHA256_H
#define CERTIS_TOOLS_COMMON_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class Sha256 {
  public:
    Sha256();
    void add(const void* data, size_t size);
    // The digest as 64 lowercase hex digits; the object is spent after it.
    std::string hexDigest();

  private:
    void block(const unsigned char* data);
    uint32_t state[8];
    unsigned char pending[64];
    size_t pendingSize = 0;
    uint64_t totalBytes = 0;
};

// The SHA-256 of the file at `path`, in hex; false when it cannot be read.
bool sha256OfFile(const std::string& path, std::string& hexDigest);

// The first 12 hex digits, as --check and --version show a file's checksum.
std::string shortDigest(const std::string& hexDigest);

#endif

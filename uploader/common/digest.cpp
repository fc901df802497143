#include "common/digest.h"

#include <openssl/sha.h>

namespace vellik {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

std::string digest(std::string_view text) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
    return hex(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

}  // namespace vellik

/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes the sum as lowercase hex; digest()
 * is a PieceDigest fed a single piece.
 */
#include "common/digest.h"

#include <openssl/evp.h>

namespace vellik {

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0xab gives 'a', then 'b'.
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// The OpenSSL context stays behind this struct, so the header needs no OpenSSL include; the
// context is freed together with the struct.
struct PieceDigest::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

PieceDigest::PieceDigest() : state(std::make_unique<State>()) {
    EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr);
}

PieceDigest::~PieceDigest() = default;

void PieceDigest::add(std::string_view piece) {
    EVP_DigestUpdate(state->context, piece.data(), piece.size());
}

std::string PieceDigest::finish() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(state->context, sum, &size);
    return hex(std::string_view(reinterpret_cast<const char*>(sum), size));
}

std::string digest(std::string_view text) {
    PieceDigest sum;
    sum.add(text);
    return sum.finish();
}

}  // namespace vellik

#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vellik {

// SHA-256 of the text's bytes as 64 lowercase hex digits.
std::string digest(std::string_view text);

// SHA-256 of a text given in pieces, in order: the same digits as digest()
// of the pieces joined.
class PieceDigest {
public:
    PieceDigest();
    ~PieceDigest();
    PieceDigest(const PieceDigest&) = delete;
    PieceDigest& operator=(const PieceDigest&) = delete;
    void add(std::string_view piece);
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state;
};

// Bytes as lowercase hex digits, high nibble first.
std::string hex(std::string_view bytes);

}  // namespace vellik

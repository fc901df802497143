// The event-stream reader and the answer bound on arbitrary bytes, cut into
// pieces as network reads would deliver them: the first byte chooses the
// piece size. Whatever arrives, the reader keeps no more than its bound plus
// one piece, hands out only non-empty objects, and once it has overflowed
// hands out nothing more.
#include <cstddef>
#include <cstdint>

#include "events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] * 97u;
    quillmere::EventReader reader;
    quillmere::AnswerBound answer;
    bool answerOver = false;
    for (size_t at = 1; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        QByteArray bytes(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(n));
        bool before = reader.overflowed();
        auto documents = reader.feed(bytes);
        for (const auto& document : documents) {
            if (document.isEmpty()) __builtin_trap();
        }
        if (before && !documents.isEmpty()) __builtin_trap();
        if (reader.kept() > quillmere::maxMessage) __builtin_trap();
        bool within = answer.add(static_cast<qint64>(n));
        if (answerOver && within) __builtin_trap();
        answerOver = !within;
    }
    // Fed in one piece, the same bytes give the same documents unless the bound cut in.
    quillmere::EventReader whole, pieces;
    QByteArray all(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    auto once = whole.feed(all);
    QList<QJsonObject> split;
    for (qsizetype at = 0; at < all.size(); at += static_cast<qsizetype>(piece)) split += pieces.feed(all.mid(at, static_cast<qsizetype>(piece)));
    if (!whole.overflowed() && !pieces.overflowed() && once != split) __builtin_trap();
    return 0;
}

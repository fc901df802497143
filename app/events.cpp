/*
 * Splits an event stream into JSON status objects. Bytes build up in buffer_, each event ended by
 * a blank line is cut off and its data lines are parsed, and the rest waits for the next feed.
 */
#include "events.h"

#include <QJsonDocument>

namespace quillmere {

QList<QJsonObject> EventReader::feed(const QByteArray& bytes) {
    QList<QJsonObject> documents;
    if (overflowed_) return documents;
    buffer_ += bytes;
    // Example: a buffer holding "data: {\"a\":1}\n\ndata: {" yields one object and keeps "data: {"
    // for later.
    for (qsizetype end; (end = buffer_.indexOf("\n\n")) >= 0;) {
        const QList<QByteArray> lines = buffer_.left(end).split('\n');
        buffer_.remove(0, end + 2);
        for (const QByteArray& line : lines) {
            if (!line.startsWith("data: ")) continue;
            QJsonDocument document = QJsonDocument::fromJson(line.mid(6));
            if (!document.isObject() || document.object().isEmpty()) continue;
            documents << document.object();
        }
    }
    // Only the unfinished remainder is measured here, since complete events were removed above.
    if (buffer_.size() > maxMessage) {
        overflowed_ = true;
        buffer_ = QByteArray();
    }
    return documents;
}

void EventReader::clear() {
    buffer_ = QByteArray();
    overflowed_ = false;
}

}  // namespace quillmere

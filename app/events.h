// The reader of the uploader's event stream, apart from the network: bytes
// in, status documents out, and a bound on what it keeps meanwhile.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

namespace quillmere {

// The most one event, or one command's answer, may take; more ends that reply.
inline constexpr qsizetype maxMessage = 1 << 20;

class EventReader {
public:
    // Adds bytes as they arrived; returns the documents of every event they
    // complete, in order: each "data: " line that holds a non-empty JSON object.
    QList<QJsonObject> feed(const QByteArray& bytes);
    // An unfinished event has grown beyond maxMessage: the stream is not the
    // uploader's and is to be closed. What was kept is dropped.
    bool overflowed() const { return overflowed_; }
    qsizetype kept() const { return buffer_.size(); }
    // For a new stream.
    void clear();

private:
    QByteArray buffer_;
    bool overflowed_ = false;
};

// Counts a command's answer as it arrives; false once it has gone past maxMessage.
class AnswerBound {
public:
    bool add(qint64 bytes) {
        total_ += bytes;
        return total_ <= maxMessage;
    }

private:
    qint64 total_ = 0;
};

}  // namespace quillmere

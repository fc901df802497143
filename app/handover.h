// The single-instance handover over a local socket. A starting copy sends
// "<mode> <version>"; the running copy answers "ok" and keeps running, or
// "yield" and quits so that a copy of another version takes over.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace quillmere {

enum class Handover {
    none,       // no running copy: this one becomes the running copy
    taken,      // the running copy took the request
    abandoned,  // the running copy kept yielding; give up
};

// The other end of a connected local socket runs as this same user.
bool sameUser(const QLocalSocket& socket);

// The line a starting copy sends: mode ("show" or "tray"), a space, version.
QByteArray handoverLine(bool tray, const QByteArray& version);

// The starting side: up to 20 attempts with blocking waits, before any
// event loop runs.
Handover handOver(const QString& name, const QByteArray& line);

// The running side, answering inside the event loop.
class Instance : public QObject {
    Q_OBJECT
public:
    explicit Instance(QByteArray version, QObject* parent = nullptr);

    // Removes a stale socket of that name and listens on it.
    bool listen(const QString& name);

signals:
    // A copy of this version asked for the window.
    void present();
    // A copy of another version asked this one to leave; the server is closed.
    void yielded();

private:
    void answer(QLocalSocket* socket);

    QByteArray version_;
    QLocalServer* server_;
};

}  // namespace quillmere

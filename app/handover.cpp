/*
 * Both sides of the single-instance handshake over a QLocalSocket, each checking the peer's user
 * with sameUser. A starting copy calls handOver with the line from handoverLine. The running
 * copy's Instance answers each line with "ok" when the version matches, or with "yield", after
 * which it closes its server. After a yield, handOver tries again, up to 20 times, until some copy
 * takes the line or no listener is left.
 */
#include "handover.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace quillmere {

namespace {
constexpr int attempts = 20;
constexpr int connectWait = 500;
constexpr int writeWait = 500;
constexpr int answerWait = 1000;
// The pause after a yield gives the yielding copy time to close its server before the next
// attempt.
constexpr int yieldPause = 250;
// A handover line or answer is a few words; more is not a copy of this app.
constexpr qint64 maxLine = 256;
}  // namespace

bool sameUser(const QLocalSocket& socket) {
    int fd = static_cast<int>(socket.socketDescriptor());
    // Without a descriptor there is no peer to ask, so the peer counts as foreign.
    if (fd < 0) return false;
#if defined(SO_PEERCRED)
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == ::getuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    // Systems without SO_PEERCRED use getpeereid, which reports the peer's effective user and
    // group.
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::getuid();
#endif
}

QByteArray handoverLine(bool tray, const QByteArray& version) {
    return (tray ? "tray " : "show ") + version + "\n";
}

Handover handOver(const QString& name, const QByteArray& line) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::ReadWrite);
        if (!socket.waitForConnected(connectWait)) return Handover::none;
        // A socket of another user under this name is not a running copy:
        // this one starts, and takes the name over.
        if (!sameUser(socket)) return Handover::none;
        socket.write(line);
        socket.waitForBytesWritten(writeWait);
        socket.waitForReadyRead(answerWait);
        // At most maxLine bytes are read. Anything but "yield" counts as taken, including "ok" and
        // an empty answer after a timeout.
        QByteArray answer = socket.read(maxLine).trimmed();
        if (answer != "yield") return Handover::taken;
        QThread::msleep(yieldPause);
        socket.abort();
    }
    return Handover::abandoned;
}

Instance::Instance(QByteArray version, QObject* parent)
    : QObject(parent), version_(std::move(version)), server_(new QLocalServer(this)) {
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            if (!sameUser(*socket)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
        }
    });
}

bool Instance::listen(const QString& name) {
    QLocalServer::removeServer(name);
    return server_->listen(name);
}

void Instance::answer(QLocalSocket* socket) {
    // A partial line already longer than maxLine cannot be a handover line, so the connection is
    // dropped instead of buffering more.
    if (!socket->canReadLine() && socket->bytesAvailable() > maxLine) {
        socket->abort();
        return;
    }
    while (socket->canReadLine()) {
        QList<QByteArray> words = socket->readLine().trimmed().split(' ');
        // Example: with version_ "1.4", "tray 1.4" only gets "ok", while "show 1.4" also emits
        // present.
        if (words.size() >= 2 && words[1] == version_) {
            socket->write("ok\n");
            if (words[0] == "show") emit present();
            continue;
        }
        socket->write("yield\n");
        socket->flush();
        // Closing the server frees the name for the newcomer, and the return leaves any further
        // lines on this socket unread.
        server_->close();
        emit yielded();
        return;
    }
}

}  // namespace quillmere

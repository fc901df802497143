#include "handover.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace quillmere {

namespace {
constexpr int attempts = 20;
constexpr int connectWait = 500;
constexpr int writeWait = 500;
constexpr int answerWait = 1000;
constexpr int yieldPause = 250;
}  // namespace

QByteArray handoverLine(bool tray, const QByteArray& version) {
    return (tray ? "tray " : "show ") + version + "\n";
}

Handover handOver(const QString& name, const QByteArray& line) {
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        QLocalSocket socket;
        socket.connectToServer(name, QIODevice::ReadWrite);
        if (!socket.waitForConnected(connectWait)) return Handover::none;
        socket.write(line);
        socket.waitForBytesWritten(writeWait);
        socket.waitForReadyRead(answerWait);
        QByteArray answer = socket.readAll().trimmed();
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
    while (socket->canReadLine()) {
        QList<QByteArray> words = socket->readLine().trimmed().split(' ');
        if (words.size() >= 2 && words[1] == version_) {
            socket->write("ok\n");
            if (words[0] == "show") emit present();
            continue;
        }
        socket->write("yield\n");
        socket->flush();
        server_->close();
        emit yielded();
        return;
    }
}

}  // namespace quillmere

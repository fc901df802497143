// A small real HTTP server on 127.0.0.1 that plays the uploader's local API
// for the control app's tests: event streams stay open for the test to write
// status documents into; commands are recorded and answered with `answer`.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

// Not for moc: it follows includes and miscounts braces in raw strings.
#ifndef Q_MOC_RUN
namespace quillmere {
namespace testing {

struct Request {
    QByteArray method, path, body;
    QMap<QByteArray, QByteArray> headers;  // lower-case names
    QByteArray raw;
};

class Server : public QObject {
public:
    Server() {
        QVERIFY(server.listen(QHostAddress::LocalHost));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { take(socket); });
            }
        });
    }

    QString address() const { return QString("127.0.0.1:%1").arg(server.serverPort()); }

    void send(const QByteArray& bytes) {
        QVERIFY(stream);
        stream->write(bytes);
        stream->flush();
    }
    void endStream() {
        stream->disconnectFromHost();
    }

    QTcpServer server;
    QPointer<QTcpSocket> stream;
    QList<Request> requests;
    int answer = 200;

private:
    void take(QTcpSocket* socket) {
        QByteArray& pending = buffers[socket];
        pending += socket->readAll();
        qsizetype end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        Request request;
        request.raw = pending.left(end);
        QList<QByteArray> lines = request.raw.split('\n');
        QList<QByteArray> first = lines.takeFirst().trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (const QByteArray& line : lines) {
            qsizetype colon = line.indexOf(':');
            request.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
        }
        qsizetype length = request.headers.value("content-length").toInt();
        if (pending.size() < end + 4 + length) return;
        request.body = pending.mid(end + 4, length);
        buffers.remove(socket);
        requests << request;
        if (request.path == "/v1/events") {
            stream = socket;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n");
            socket->flush();
            return;
        }
        socket->write(QString("HTTP/1.1 %1 X\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}").arg(answer).toUtf8());
        socket->disconnectFromHost();
    }

    QMap<QTcpSocket*, QByteArray> buffers;
};

// One status document as an event block.
inline QByteArray event(const QJsonObject& status) {
    return "event: status\ndata: " + QJsonDocument(status).toJson(QJsonDocument::Compact) + "\n\n";
}

}  // namespace testing
}  // namespace quillmere
#endif

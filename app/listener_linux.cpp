#include <QFile>
#include <QHostAddress>
#include <QUrl>
#include <QtEndian>
#include <unistd.h>

#include "listener.h"

namespace quillmere {

namespace {

// An address as /proc/net/tcp* prints it: each 32-bit word of the network-order
// bytes in the machine's own order, as eight hex digits.
QByteArray tableText(const quint8* bytes, int size) {
    QByteArray text;
    for (int i = 0; i < size; i += 4) {
        quint32 word;
        memcpy(&word, bytes + i, 4);
        text += QByteArray::number(word, 16).rightJustified(8, '0').toUpper();
    }
    return text;
}

// Every form under which a listener would take connections to host.
QList<QByteArray> listenForms(const QHostAddress& host) {
    QList<QByteArray> forms{QByteArray(8, '0'), QByteArray(32, '0')};  // the wildcards
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        quint32 v4 = qToBigEndian(host.toIPv4Address());
        const auto* bytes = reinterpret_cast<const quint8*>(&v4);
        forms << tableText(bytes, 4);
        quint8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, bytes[0], bytes[1], bytes[2], bytes[3]};
        forms << tableText(mapped, 16);
    } else {
        Q_IPV6ADDR v6 = host.toIPv6Address();
        forms << tableText(v6.c, 16);
    }
    return forms;
}

}  // namespace

Holder listenerHolder(const QString& address) {
    QUrl url("http://" + address, QUrl::TolerantMode);
    QList<QHostAddress> hosts;
    if (url.host() == "localhost") hosts = {QHostAddress::LocalHost, QHostAddress::LocalHostIPv6};
    else hosts = {QHostAddress(url.host())};
    int port = url.port();
    if (port <= 0 || hosts.first().isNull()) return Holder::unknown;
    QList<QByteArray> forms;
    for (const QHostAddress& host : hosts) forms += listenForms(host);
    QByteArray portText = QByteArray::number(port, 16).rightJustified(4, '0').toUpper();

    Holder holder = Holder::unknown;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly)) continue;
        file.readLine(4096);  // the column names
        // One line per socket; the bound keeps a flood of them finite.
        for (int lines = 0; lines < 1000000 && !file.atEnd(); ++lines) {
            QList<QByteArray> fields = file.readLine(4096).simplified().split(' ');
            // "sl local remote state queues timer retransmits uid ..."; 0A is LISTEN.
            if (fields.size() < 8 || fields[3] != "0A") continue;
            QList<QByteArray> local = fields[1].split(':');
            if (local.size() != 2 || local[1] != portText || !forms.contains(local[0])) continue;
            bool ok = false;
            uint uid = fields[7].toUInt(&ok);
            if (!ok) continue;
            if (uid != ::getuid()) return Holder::other;
            holder = Holder::own;
        }
    }
    return holder;
}

}  // namespace quillmere

// Another user of this computer (uid 65534, through setpriv) listening on a
// loopback port: it accepts every connection, keeps it open and records every
// byte it receives, so that a test sees whatever the app would have told it.
#pragma once

#include <QFile>
#include <QProcess>
#include <QTest>
#include <unistd.h>

// Not for moc: it follows includes and miscounts braces in raw strings.
#ifndef Q_MOC_RUN
namespace quillmere {
namespace testing {

inline bool canRunAsOther() {
    return ::geteuid() == 0 && QFile::exists("/usr/bin/setpriv") && QFile::exists("/usr/bin/python3");
}

class ForeignListener {
public:
    // port 0: any free port, read back with port().
    explicit ForeignListener(int port) {
        static const char* script = R"(
import select, socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(64)
print(server.getsockname()[1], flush=True)
open_ = [server]
while True:
    for s in select.select(open_, [], [])[0]:
        if s is server:
            open_.append(server.accept()[0])
            continue
        data = s.recv(65536)
        if not data:
            open_.remove(s)
            s.close()
        else:
            print(data.hex(), flush=True)
)";
        process_.start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                            "-c", script, QString::number(port)});
        if (process_.waitForStarted(5000) && process_.waitForReadyRead(5000)) {
            port_ = process_.readLine().trimmed().toInt();
        }
    }
    ~ForeignListener() { stop(); }

    int port() const { return port_; }
    // Everything received so far, from every connection.
    QByteArray received() {
        QByteArray bytes;
        for (const QByteArray& line : process_.readAllStandardOutput().split('\n')) bytes += QByteArray::fromHex(line);
        all_ += bytes;
        return all_;
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        received();
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
    int port_ = 0;
    QByteArray all_;
};

}  // namespace testing
}  // namespace quillmere
#endif

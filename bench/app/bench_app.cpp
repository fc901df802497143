// The control app's start: resident memory and the time to the first paint
// of a live status with 10 saves and 100 history lines, against a reference
// measured in the same run: a bare window with one label, no stylesheet and
// no connection. Each runs in its own process, on the offscreen platform
// unless QT_QPA_PLATFORM says otherwise.
//
//   bench_app            run both, five times each, and report the medians
//   bench_app --window   one start of the real window (prints "ms rss_kb")
//   bench_app --bare     one start of the reference
//
// Goals: at most 60 MB resident and 300 ms to the first live paint.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QScrollArea>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>

#include "dress.h"
#include "window/window.h"

namespace {

QElapsedTimer sinceStart;

long residentKilobytes() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

QJsonObject liveStatus() {
    QJsonArray saves, sends;
    for (int i = 0; i < 10; ++i) {
        saves.append(QJsonObject{{"id", QString::number(i)}, {"flavor", "_retail_"}, {"account", "PLAYER"},
                                 {"writtenAt", 1700000000000.0 + i * 1000}, {"sentAt", 1700000060000.0 + i * 1000},
                                 {"state", "sent"}});
    }
    const char* results[] = {"accepted", "duplicate", "failed"};
    for (int i = 0; i < 100; ++i) {
        sends.append(QJsonObject{{"at", 1700000000000.0 + i * 60000}, {"bytes", 1000 + i * 37},
                                 {"result", results[i % 3]}});
    }
    return QJsonObject{{"app", "quillmere"}, {"version", "1.7.7"}, {"computer", "bench"}, {"key", "k"},
                       {"paused", false}, {"autoUpdate", true}, {"startAtLogin", false},
                       {"folder", QJsonObject{{"root", "/games/wow"}, {"error", QJsonValue()}, {"unknown", QJsonValue()}}},
                       {"addon", QJsonObject{{"installed", "1.7.7"}, {"bundled", "1.7.7"}}},
                       {"saves", saves}, {"sends", sends}, {"busy", QJsonValue()}, {"update", QJsonValue()}};
}

// Serves the live status on the event stream to whoever asks.
class StatusServer : public QObject {
public:
    StatusServer() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: status\ndata: " +
                                  QJsonDocument(liveStatus()).toJson(QJsonDocument::Compact) + "\n\n");
                });
            }
        });
    }
    QString address() const { return QString("127.0.0.1:%1").arg(server_.serverPort()); }

private:
    QTcpServer server_;
};

// Reports the time and memory at the first paint that shows what `done` wants.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* target, std::function<bool()> done) : done_(std::move(done)) {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && done_()) {
            // Let this paint finish, then report.
            QMetaObject::invokeMethod(
                this,
                [] {
                    std::printf("%lld %ld\n", static_cast<long long>(sinceStart.elapsed()), residentKilobytes());
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    std::function<bool()> done_;
};

int startWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    quillmere::dress(app);
    StatusServer server;
    quillmere::Window window(quillmere::Launch{server.address(), "/nonexistent", "https://o.example", "/nowhere"});
    FirstPaint paint(&window, [&] { return window.findChild<QScrollArea*>("history") != nullptr; });
    window.present();
    return app.exec();
}

int startBare(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    auto* label = new QLabel("Quillmere", &window);
    label->move(20, 20);
    window.resize(640, 480);
    FirstPaint paint(&window, [] { return true; });
    window.show();
    return app.exec();
}

struct Sample {
    double ms = 0;
    double rssMb = 0;
};

Sample run(const QString& self, const QString& mode) {
    QProcess child;
    child.start(self, {mode});
    child.waitForFinished(30000);
    QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
    return {words.value(0).toDouble(), words.value(1).toDouble() / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QString mode = argc > 1 ? argv[1] : "";
    if (mode == "--window") return startWindow(argc, argv);
    if (mode == "--bare") return startBare(argc, argv);

    QString self = QString::fromLocal8Bit(argv[0]);
    std::vector<double> windowMs, windowMb, bareMs, bareMb;
    for (int i = 0; i < 5; ++i) {
        Sample w = run(self, "--window"), b = run(self, "--bare");
        windowMs.push_back(w.ms);
        windowMb.push_back(w.rssMb);
        bareMs.push_back(b.ms);
        bareMb.push_back(b.rssMb);
    }
    double ms = median(windowMs), mb = median(windowMb), refMs = median(bareMs), refMb = median(bareMb);
    std::printf("live window (10 saves, 100 history lines): first paint %.0f ms, resident %.1f MB\n", ms, mb);
    std::printf("bare window (reference):                   first paint %.0f ms, resident %.1f MB\n", refMs, refMb);
    std::printf("ratio to the reference: time %.2f, memory %.2f\n", ms / refMs, mb / refMb);
    bool met = mb <= 60 && ms <= 300;
    std::printf("goals (<= 60 MB, <= 300 ms): %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}

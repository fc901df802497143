// The single-instance handover between real processes: the built program
// against this test process or against another copy of itself.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "handover.h"
#include "launch.h"
#include "window/window.h"

using namespace quillmere;

namespace {

// Another copy of the program, unreachable uploader, same private socket place.
QProcess* startProgram(QObject* parent, const QStringList& arguments) {
    auto* process = new QProcess(parent);
    process->setProgram(QUILLMERE_PROGRAM);
    process->setArguments(QStringList{"--api", "127.0.0.1:1"} + arguments);
    process->start();
    return process;
}

bool finishedWith(QProcess* process, int code) {
    if (process->state() != QProcess::NotRunning) {
        QSignalSpy finished(process, &QProcess::finished);
        if (!finished.wait(10000)) return false;
    }
    return process->exitStatus() == QProcess::NormalExit && process->exitCode() == code;
}

// Waits until a running copy answers on the instance name.
bool reachable(const QString& name) {
    for (int i = 0; i < 100; ++i) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(100)) return true;
        QTest::qWait(50);
    }
    return false;
}

void stop(QProcess* process) {
    if (process->state() == QProcess::NotRunning) return;
    process->kill();
    process->waitForFinished(5000);
}

}  // namespace

class HandoverTest : public QObject {
    Q_OBJECT

    QTemporaryDir sockets;
    QString name;

private slots:
    void initTestCase() {
        // Local sockets live in the temporary folder: keep this test's apart.
        QVERIFY(sockets.isValid());
        qputenv("TMPDIR", sockets.path().toUtf8());
        qputenv("USER", "handover-test");
        name = instanceName();
        QCOMPARE(name, "orvane-quillmere-handover-test");
    }

    void cleanup() {
        QLocalServer::removeServer(name);
    }

    // The running copy is this process; the window shows only for "show".
    void same_version_presents_only_for_show() {
        Window window(Launch{"127.0.0.1:1", sockets.path(), "https://o.example", "/nowhere"});
        Instance instance(version);
        QVERIFY(instance.listen(name));
        QObject::connect(&instance, &Instance::present, &window, &Window::present);
        QSignalSpy yielded(&instance, &Instance::yielded);

        QProcess* tray = startProgram(this, {"--tray"});
        QVERIFY(finishedWith(tray, 0));
        QVERIFY(!window.isVisible());

        QProcess* show = startProgram(this, {});
        QVERIFY(finishedWith(show, 0));
        QTRY_VERIFY(window.isVisible());
        QCOMPARE(yielded.count(), 0);
    }

    void same_version_is_taken() {
        QProcess* running = startProgram(this, {"--tray"});
        QVERIFY(reachable(name));
        QCOMPARE(handOver(name, handoverLine(false, version)), Handover::taken);
        QCOMPARE(handOver(name, handoverLine(true, version)), Handover::taken);
        QVERIFY(running->state() == QProcess::Running);
        stop(running);
    }

    // Another version: the running copy yields and quits, and the new one
    // finds nobody on its next attempt.
    void another_version_takes_over() {
        QProcess* running = startProgram(this, {"--tray"});
        QVERIFY(reachable(name));
        QCOMPARE(handOver(name, handoverLine(false, "9.9.9")), Handover::none);
        QVERIFY(finishedWith(running, 0));

        // The new copy can then become the running copy under the same name.
        Instance instance("9.9.9");
        QVERIFY(instance.listen(name));
    }

    void line_without_version_yields_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("show alone") << QByteArray("show\n");
        QTest::newRow("empty line") << QByteArray("\n");
        QTest::newRow("version with suffix") << QByteArray("show 1.7.7-beta\n");
    }
    void line_without_version_yields() {
        QFETCH(QByteArray, line);
        QProcess* running = startProgram(this, {"--tray"});
        QVERIFY(reachable(name));
        QLocalSocket socket;
        socket.connectToServer(name);
        QVERIFY(socket.waitForConnected(1000));
        socket.write(line);
        QVERIFY(socket.waitForBytesWritten(1000));
        QVERIFY(socket.waitForReadyRead(2000));
        QCOMPARE(socket.readAll(), "yield\n");
        QVERIFY(finishedWith(running, 0));
    }

    // Running copies that misbehave, played by a small program on the socket:
    // one that never stops yielding is given up on after 20 attempts; one
    // that never answers counts as having taken the request.
    void misbehaving_running_copy_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("connections");
        QTest::newRow("always yields") << "yield" << int(Handover::abandoned) << 20;
        QTest::newRow("never answers") << "" << int(Handover::taken) << 1;
        QTest::newRow("unknown answer") << "maybe" << int(Handover::taken) << 1;
    }
    void misbehaving_running_copy() {
        QFETCH(QString, answer);
        QFETCH(int, outcome);
        QFETCH(int, connections);
        QString path = QDir(sockets.path()).filePath(name);
        QString counter = QDir(sockets.path()).filePath("connections");
        QFile::remove(counter);
        QProcess server;
        server.start("python3", {"-c", R"(
import os, socket, sys
path, answer, counter = sys.argv[1], sys.argv[2], sys.argv[3]
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen(5)
open(path + ".ready", "w").close()
count = 0
while True:
    peer, _ = listener.accept()
    count += 1
    with open(counter, "w") as f:
        f.write(str(count))
    peer.recv(100)
    if answer:
        peer.sendall((answer + "\n").encode())
        peer.close()
)", path, answer, counter});
        auto cleanup = qScopeGuard([&] {
            server.kill();
            server.waitForFinished();
            QFile::remove(path);
            QFile::remove(path + ".ready");
        });
        QTRY_VERIFY(QFile::exists(path + ".ready"));
        QCOMPARE(int(handOver(name, handoverLine(false, version))), outcome);
        QFile count(counter);
        QVERIFY(count.open(QIODevice::ReadOnly));
        QCOMPARE(count.readAll().toInt(), connections);
    }

    // A copy of another version started as a real process replaces a running one.
    void newer_program_replaces_this_process_instance() {
        Instance old("0.0.1");
        QVERIFY(old.listen(name));
        QSignalSpy yielded(&old, &Instance::yielded);
        QProcess* fresh = startProgram(this, {"--tray"});
        QTRY_COMPARE_WITH_TIMEOUT(yielded.count(), 1, 5000);
        // The fresh copy took the name over and keeps running.
        QVERIFY(reachable(name));
        QVERIFY(fresh->state() == QProcess::Running);
        stop(fresh);
    }
};

QTEST_MAIN(HandoverTest)
#include "handover_test.moc"

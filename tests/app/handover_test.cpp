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
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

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
        qputenv("XDG_RUNTIME_DIR", sockets.path().toUtf8());
        qputenv("USER", "handover-test");
        name = instancePath();
        QCOMPARE(name, sockets.path() + "/orvane-quillmere-handover-test");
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

    // Another user's socket under the instance's path (planted there by
    // root: another user cannot enter the runtime folder) is no running
    // copy: the program starts, takes the path over and hears nothing of it.
    void foreign_socket_does_not_stop_the_start() {
        if (::geteuid() != 0 || !QFile::exists("/usr/bin/setpriv")) QSKIP("needs root and setpriv");
        QTemporaryDir shared("/tmp/foreign-XXXXXX");
        QVERIFY(QFile::setPermissions(shared.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                         QFileDevice::WriteOther | QFileDevice::ExeOther));
        QString planted = shared.path() + "/socket";
        QProcess other;
        other.start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", R"(
import socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
listener.listen(5)
print("ready", flush=True)
while True:
    peer, _ = listener.accept()
    print("connection", peer.recv(100).hex(), flush=True)
    peer.sendall(b"ok\n")
    peer.close()
)", planted});
        auto cleanup = qScopeGuard([&] {
            other.kill();
            other.waitForFinished();
        });
        QVERIFY(other.waitForReadyRead(5000));
        QCOMPARE(other.readLine().trimmed(), "ready");
        QVERIFY(std::rename(QFile::encodeName(planted).constData(), QFile::encodeName(name).constData()) == 0);
        struct stat info;
        QVERIFY(::stat(QFile::encodeName(name).constData(), &info) == 0 && info.st_uid == 65534);

        QProcess* started = startProgram(this, {"--tray"});
        QTest::qWait(1500);
        QCOMPARE(started->state(), QProcess::Running);
        // The path is the new copy's own now, and it answers as one.
        QVERIFY(::stat(QFile::encodeName(name).constData(), &info) == 0 && info.st_uid == ::geteuid());
        QCOMPARE(handOver(name, handoverLine(true, version)), Handover::taken);
        QCOMPARE(started->state(), QProcess::Running);
        // The planted socket was only looked at: not one byte of a handover line reached it.
        QVERIFY(!other.readAllStandardOutput().contains("73686f77"));  // "show"
        stop(started);
    }

    // A running copy shuts out a local socket of another user at once.
    void running_copy_ignores_another_user() {
        if (::geteuid() != 0 || !QFile::exists("/usr/bin/setpriv")) QSKIP("needs root and setpriv");
        Instance instance(version);
        QVERIFY(instance.listen(name));
        QSignalSpy yielded(&instance, &Instance::yielded);
        // Opened for the test only: a real runtime folder keeps others out altogether.
        QVERIFY(::chmod(QFile::encodeName(sockets.path()).constData(), 0711) == 0);
        auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(sockets.path()).constData(), 0700); });
        QVERIFY(::chmod(QFile::encodeName(name).constData(), 0777) == 0);
        QProcess other;
        other.start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(3)
s.connect(sys.argv[1])
s.sendall(b"show 0.0.1\n")
try:
    print(s.recv(100).decode() or "closed")
except OSError:
    print("closed")
)", name});
        QTRY_VERIFY(other.state() == QProcess::NotRunning);
        QCOMPARE(other.readAllStandardOutput().trimmed(), "closed");
        QTest::qWait(100);
        QCOMPARE(yielded.count(), 0);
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

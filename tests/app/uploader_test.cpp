// The uploader connection against the real uploader daemon on the local API
// address: status, commands with the token, and a restarted daemon.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "vellik.h"

using namespace quillmere;

namespace {

// The daemon in a private home. Without a display, the control app it starts
// leaves at once.
QProcess* startDaemon(QObject* parent, const QString& home) {
    auto* daemon = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XPC_SERVICE_NAME"}) env.remove(name);
    daemon->setProcessEnvironment(env);
    daemon->setProgram(VELLIK_PROGRAM);
    daemon->setArguments({"run", "--endpoint=http://127.0.0.1:1/api/upload"});
    daemon->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon->start();
    return daemon;
}

void stopDaemon(QProcess* daemon) {
    if (daemon->state() == QProcess::NotRunning) return;
    daemon->terminate();
    if (!daemon->waitForFinished(10000)) {
        daemon->kill();
        daemon->waitForFinished(5000);
    }
}

bool finished(QNetworkReply* reply) {
    QSignalSpy done(reply, &QNetworkReply::finished);
    return reply->isFinished() || done.wait(10000);
}

}  // namespace

class UploaderTest : public QObject {
    Q_OBJECT

private slots:
    void follows_the_daemon() {
        QTemporaryDir home;
        QString stateFolder = home.path() + "/config/orvane-vellik";
        QProcess* daemon = startDaemon(this, home.path());
        auto cleanup = qScopeGuard([&] { stopDaemon(daemon); });

        Vellik vellik("127.0.0.1:47930", stateFolder);
        QSignalSpy failed(&vellik, &Vellik::failed);
        vellik.start();
        QTRY_VERIFY_WITH_TIMEOUT(!vellik.status().isEmpty(), 15000);
        QCOMPARE(vellik.status().value("version").toString(), "1.7.7");
        QCOMPARE(vellik.status().value("platform").toString(), "linux");
        QCOMPARE(vellik.status().value("paused").toBool(), false);

        // A command with the token changes the status that comes back.
        QNetworkReply* pause = vellik.command("settings", {{"paused", true}});
        QVERIFY(finished(pause));
        QCOMPARE(pause->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100, 2);
        QTRY_COMPARE_WITH_TIMEOUT(vellik.status().value("paused").toBool(), true, 10000);
        QCOMPARE(failed.count(), 0);

        // Without the token the daemon refuses.
        Vellik stranger("127.0.0.1:47930", home.path() + "/elsewhere");
        QSignalSpy refused(&stranger, &Vellik::failed);
        QVERIFY(finished(stranger.command("settings", {{"paused", false}})));
        QTRY_COMPARE(refused.count(), 1);

        // The daemon stops: the status empties as soon as the stream ends.
        QFile tokenFile(stateFolder + "/control-token");
        QVERIFY(tokenFile.open(QIODevice::ReadOnly));
        QByteArray oldToken = tokenFile.readAll();
        tokenFile.close();
        QCOMPARE(oldToken.size(), 65);
        QElapsedTimer clock;
        clock.start();
        stopDaemon(daemon);
        QTRY_VERIFY_WITH_TIMEOUT(vellik.status().isEmpty(), 1500);
        QVERIFY(clock.elapsed() < 1900);

        // A new daemon with a new token: the very next command uses it.
        daemon = startDaemon(this, home.path());
        QTRY_VERIFY_WITH_TIMEOUT(!vellik.status().isEmpty(), 15000);
        QVERIFY(tokenFile.open(QIODevice::ReadOnly));
        QVERIFY(tokenFile.readAll() != oldToken);
        tokenFile.close();
        QNetworkReply* resume = vellik.command("settings", {{"paused", false}});
        QVERIFY(finished(resume));
        QCOMPARE(resume->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() / 100, 2);
        QTRY_COMPARE_WITH_TIMEOUT(vellik.status().value("paused").toBool(), false, 10000);
        QCOMPARE(failed.count(), 0);
    }
};

QTEST_GUILESS_MAIN(UploaderTest)
#include "uploader_test.moc"

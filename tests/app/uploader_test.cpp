// The uploader connection against the real uploader daemon on the local API
// address: status, commands with the token, and a restarted daemon.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

#include "foreign_listener.h"
#include "vellik.h"

using namespace quillmere;

namespace {

// The daemon in a private home. Without a display, the control app it starts
// leaves at once.
QProcess* startDaemon(QObject* parent, const QString& home, bool display = false,
                      const QList<std::pair<QString, QString>>& extra = {}) {
    auto* daemon = new QProcess(parent);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : extra) env.insert(name, value);
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XPC_SERVICE_NAME"}) env.remove(name);
    if (display) {
        // The control app it starts then runs, reachable under its own name.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TMPDIR", home);
        env.insert("XDG_RUNTIME_DIR", home);
        env.insert("USER", "uploader-test");
    }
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

// The processes running program, with their command lines.
QList<std::pair<qint64, QStringList>> running(const QString& program) {
    QList<std::pair<qint64, QStringList>> found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        if (QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget() != program) continue;
        QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        QStringList words = QString::fromLocal8Bit(cmdline.readAll()).split(QChar(0), Qt::SkipEmptyParts);
        found.append({pid.toLongLong(), words});
    }
    return found;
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

    // Another user holds the API's port when the daemon starts: the app
    // tells it nothing, and once it lets go the daemon listens with a token
    // other than the one it wrote while the port was taken.
    void squatter_hears_nothing_and_its_time_leaves_no_token() {
        if (!testing::canRunAsOther()) QSKIP("needs root, setpriv and python3");
        testing::ForeignListener squatter(47930);
        QCOMPARE(squatter.port(), 47930);
        QTemporaryDir home;
        QString stateFolder = home.path() + "/config/orvane-vellik";
        QFile tokenFile(stateFolder + "/control-token");
        // A short timer makes the daemon try the port again soon.
        QProcess* daemon = startDaemon(this, home.path(), false, {{"VELLIK_TEST_TIMER_SECONDS", "0.5"}});
        auto cleanup = qScopeGuard([&] { stopDaemon(daemon); });
        QTRY_VERIFY_WITH_TIMEOUT(tokenFile.exists(), 10000);
        QVERIFY(tokenFile.open(QIODevice::ReadOnly));
        QByteArray before = tokenFile.readAll().trimmed();
        tokenFile.close();
        QCOMPARE(before.size(), 64);

        Vellik vellik("127.0.0.1:47930", stateFolder);
        QSignalSpy failed(&vellik, &Vellik::failed);
        vellik.start();
        QVERIFY(vellik.heldByOther());
        QCOMPARE(vellik.command("send"), nullptr);
        QTest::qWait(2500);  // past a retry of the stream
        QCOMPARE(vellik.command("settings", {{"paused", true}}), nullptr);
        squatter.stop();
        QCOMPARE(squatter.received(), QByteArray());

        QTRY_VERIFY_WITH_TIMEOUT(!vellik.status().isEmpty(), 15000);
        QVERIFY(!vellik.heldByOther());
        QVERIFY(tokenFile.open(QIODevice::ReadOnly));
        QByteArray after = tokenFile.readAll().trimmed();
        tokenFile.close();
        QCOMPARE(after.size(), 64);
        QVERIFY(after != before);
        QNetworkReply* send = vellik.command("send");
        QVERIFY(send && finished(send));
        QCOMPARE(send->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 202);
        QCOMPARE(failed.count(), 0);
    }

    // Once its API listens, the daemon writes its copy of the control app
    // beside its program and starts it in tray mode.
    void daemon_starts_the_control_app() {
        QTemporaryDir home;
        QString stateFolder = home.path() + "/config/orvane-vellik";
        QString program = QFileInfo(VELLIK_PROGRAM).canonicalFilePath();
        QString app = QFileInfo(program).absolutePath() + "/" + QFileInfo(QUILLMERE_PROGRAM).fileName();
        QProcess* daemon = startDaemon(this, home.path(), true);
        auto cleanup = qScopeGuard([&] { stopDaemon(daemon); });

        QStringList expected{app, "--api", "127.0.0.1:47930", "--state", stateFolder, "--origin",
                             "http://127.0.0.1:1", "--program", program, "--tray"};
        QList<std::pair<qint64, QStringList>> mine;
        auto started = [&] {
            mine.clear();
            for (const auto& process : running(app)) {
                if (process.second.contains(stateFolder)) mine << process;
            }
            return !mine.isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(started(), 15000);
        QCOMPARE(mine.size(), 1);
        QCOMPARE(mine[0].second, expected);
        QVERIFY(QFileInfo(app).isExecutable());
        ::kill(static_cast<pid_t>(mine[0].first), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!started(), 10000);
    }
};

QTEST_GUILESS_MAIN(UploaderTest)
#include "uploader_test.moc"

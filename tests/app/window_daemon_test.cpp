// The tray against the real uploader daemon and the stand-in site, which
// refuses the account's uploads: the reason travels from the site through
// the daemon's status document to the tray's picture, tooltip and notice.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include "window/window.h"

using namespace quillmere;

namespace {

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A game folder with one retail client and one account; returns the path
// of the addon's save file.
QString gameFolder(const QString& root) {
    write(root + "/.build.info",
          "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n"
          "us|1|0123456789abcdef|11.2.0.62213|wow\n");
    QString client = root + "/_retail_";
    write(client + "/.flavor.info", "Product Flavor!STRING:0\nwow\n");
    // A 64-bit Arm executable header with one UUID load command.
    QByteArray header;
    for (quint32 word : {0xFEEDFACFu, 0x0100000Cu, 0u, 2u, 1u, 24u, 0u, 0u, 0x1Bu, 24u}) {
        header.append(reinterpret_cast<const char*>(&word), 4);
    }
    header.append(16, '\x42');
    write(client + "/World of Warcraft.app/Contents/MacOS/World of Warcraft", header);
    return client + "/WTF/Account/PLAYER/SavedVariables/Quillmere.lua";
}

void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace

class WindowDaemonTest : public QObject {
    Q_OBJECT

private slots:
    void refused_uploads_reach_the_tray() {
        QTemporaryDir home;
        QProcess site;
        site.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        site.start("python3", {SITE_SCRIPT, "--data", home.path() + "/site", "--key", "demo-key", "--refuse",
                               "player", "--quiet"});
        auto stopSite = qScopeGuard([&] { stop(site); });
        QVERIFY(site.waitForReadyRead(15000));
        QString origin = QString::fromUtf8(site.readLine()).trimmed();
        QVERIFY2(origin.startsWith("http://127.0.0.1:"), qPrintable(origin));

        QString state = home.path() + "/config/orvane-vellik";
        write(state + "/key", "demo-key\n");
        QFile::setPermissions(state + "/key", QFile::ReadOwner | QFile::WriteOwner);
        QString wow = home.path() + "/World of Warcraft";
        QString save = gameFolder(wow);
        write(save, "QuillmereDB = {\n  [\"version\"] = 3,\n}\n");
        // Long still, so that the daemon reads it at once.
        QFile file(save);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        file.close();

        QProcess daemon;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        // Without a display the control app that the daemon starts leaves at once.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XPC_SERVICE_NAME"}) {
            env.remove(name);
        }
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        daemon.start(VELLIK_PROGRAM, {"run", "--endpoint=" + origin + "/api/contrib/vellik", "--wow=" + wow});
        auto stopDaemon = qScopeGuard([&] { stop(daemon); });

        Window window(Launch{"127.0.0.1:47930", state, origin, VELLIK_PROGRAM});
        auto* tray = window.findChild<QSystemTrayIcon*>();
        QTRY_COMPARE_WITH_TIMEOUT(tray->property("picture").toString(), ":/tray-failed.png", 30000);
        QVERIFY2(tray->toolTip().startsWith(
                     "Quillmere: Refused — The site refuses records from this Ambrel account."),
                 qPrintable(tray->toolTip()));
        QCOMPARE(tray->property("notices").toStringList(),
                 QStringList{"failing: Quillmere cannot upload your records | The site refuses records from this "
                             "Ambrel account."});

        // The daemon stops and comes back, still refused: no second notice.
        stop(daemon);
        QTRY_COMPARE_WITH_TIMEOUT(tray->property("picture").toString(), ":/tray-off.png", 10000);
        daemon.start();
        QTRY_COMPARE_WITH_TIMEOUT(tray->property("picture").toString(), ":/tray-failed.png", 30000);
        QTest::qWait(500);
        QCOMPARE(tray->property("notices").toStringList().size(), 1);
    }
};

QTEST_MAIN(WindowDaemonTest)
#include "window_daemon_test.moc"

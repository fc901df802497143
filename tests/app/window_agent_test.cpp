// The window on a real X server (Xvfb) beside the real uploader started the
// way the login agent starts it, over a state folder whose ledger is damaged:
// the uploader repairs what it can and runs, and the window shows it running.
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "window_fixture.h"

using namespace quillmere;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value and mark of the window's row labelled label; empty when absent.
std::pair<QString, QString> rowOf(Window& window, const QString& label) {
    auto* grid = window.findChild<QGridLayout*>("rows");
    for (int r = 0; grid && r < grid->rowCount(); ++r) {
        QLayoutItem* name = grid->itemAtPosition(r, 1);
        if (!name || name->widget()->objectName() != "label" || testing::text(name) != label) continue;
        return {testing::text(grid->itemAtPosition(r, 2)),
                grid->itemAtPosition(r, 0)->widget()->property("mark").toString()};
    }
    return {};
}

}  // namespace

class WindowAgentTest : public QObject {
    Q_OBJECT

private slots:
    void damaged_ledger_under_the_agent_runs_and_shows() {
        QTemporaryDir home;
        QString stateFolder = home.path() + "/config/orvane-vellik";
        QString tools = home.path() + "/bin";  // no dialog, browser or service manager to reach
        QVERIFY(QDir().mkpath(stateFolder) && QDir().mkpath(tools));
        const QByteArray damaged = "{\"key\": ";
        {
            QFile ledger(stateFolder + "/ledger.json");
            QVERIFY(ledger.open(QIODevice::WriteOnly));
            ledger.write(damaged);
        }

        QProcess daemon;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XPC_SERVICE_NAME"}) env.remove(name);
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/config");
        env.insert("PATH", tools);
        env.insert("ORVANE_VELLIK_AGENT", "1");  // as the user unit sets it
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(VELLIK_PROGRAM, {"run", "--wow", home.path() + "/no-game",
                                      "--endpoint=http://127.0.0.1:1/api/upload"});
        auto stop = qScopeGuard([&] {
            daemon.terminate();
            if (!daemon.waitForFinished(10000)) {
                daemon.kill();
                daemon.waitForFinished(5000);
            }
        });
        QVERIFY(daemon.waitForStarted(5000));

        Window window(Launch{"127.0.0.1:47930", stateFolder, "https://o.example", VELLIK_PROGRAM});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRegularExpression version("^\\d+\\.\\d+\\.\\d+");
        QTRY_VERIFY_WITH_TIMEOUT(version.match(rowOf(window, "Quillmere").first).hasMatch(), 15000);
        QCOMPARE(rowOf(window, "Quillmere").second, "ready");
        for (auto* button : window.findChildren<QPushButton*>()) {
            QVERIFY2(button->isHidden() || button->text() != "Install", "the window offers to install a running uploader");
        }
        for (auto* label : window.findChildren<QLabel*>()) {
            QVERIFY(label->text() != "Not running on this computer");
        }
        QCOMPARE(daemon.state(), QProcess::Running);

        // The damaged ledger lies aside as it was, and the log names it once.
        QStringList kept = QDir(stateFolder).entryList({"ledger.json.broken-*"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readAll(stateFolder + "/" + kept[0]), damaged);
        QByteArray log = readAll(stateFolder + "/uploader.log");
        QCOMPARE(log.count(" recover file=ledger.json kept=" + kept[0].toUtf8() + " result="), 1);
    }
};

QTEST_MAIN(WindowAgentTest)
#include "window_agent_test.moc"

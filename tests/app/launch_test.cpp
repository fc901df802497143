// Start-up settings: the five options, their defaults and the instance name.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

#include "launch.h"

using namespace quillmere;

// Each slot sets the environment variables it relies on before each call, because the results of
// parseOptions, instancePath, instanceFolder and instanceName change with the process environment
// and earlier slots leave their values in place.
class LaunchTest : public QObject {
    Q_OBJECT

private slots:
    // With only the program name every option keeps its default; the state folder follows
    // XDG_CONFIG_HOME when it is set and ~/.config when it is unset, as the second call checks.
    void defaults_without_options() {
        qputenv("XDG_CONFIG_HOME", "/tmp/config-home");
        Options options = parseOptions({"Quillmere"});
        QVERIFY(!options.tray);
        QCOMPARE(options.launch.address, "127.0.0.1:47930");
        QCOMPARE(options.launch.stateFolder, "/tmp/config-home/orvane-vellik");
        QCOMPARE(options.launch.origin, QUILLMERE_ORIGIN);
        QVERIFY(!options.launch.origin.endsWith('/'));
        // The default program is expected in the running executable's own folder.
        QCOMPARE(options.launch.program, QCoreApplication::applicationDirPath() + "/orvane-vellik");

        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(parseOptions({"Quillmere"}).launch.stateFolder, QDir::homePath() + "/.config/orvane-vellik");
    }

    void options_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("stateFolder");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("program");
        QTest::newRow("all, as the uploader passes them")
            << QStringList{"--api", "127.0.0.1:5000", "--state", "/s", "--origin", "https://o.example",
                           "--program", "/p/orvane-vellik", "--tray"}
            << true << "127.0.0.1:5000" << "/s" << "https://o.example" << "/p/orvane-vellik";
        // Both "--name=value" and "--name value" are accepted, and an empty value replaces the
        // default instead of being ignored; the empty word after --origin is taken as its value.
        QTest::newRow("equals sign and empty values")
            << QStringList{"--state=", "--api=", "--origin", "", "--program="}
            << false << "" << "" << "" << "";
        // A repeated option overwrites the earlier one whichever form each uses, and a repeated
        // --tray still just gives true.
        QTest::newRow("last value wins")
            << QStringList{"--api", "a:1", "--api=b:2", "--tray", "--tray"}
            << true << "b:2" << "/d" << QUILLMERE_ORIGIN << "/d/p";
        // Unknown words, single-dash ones included, are skipped without taking the following word,
        // so --api still finds its value.
        QTest::newRow("unknown options and positionals ignored")
            << QStringList{"stray", "--frobnicate", "-x", "--api", "127.0.0.1:9"}
            << false << "127.0.0.1:9" << "/d" << QUILLMERE_ORIGIN << "/d/p";
        // Values are not normalised: the relative path keeps its ".." and trailing slash, and the
        // origin keeps a trailing slash that the default never has.
        QTest::newRow("value used unchanged")
            << QStringList{"--state", "relative/../folder/", "--origin=https://o.example/"}
            << false << "127.0.0.1:47930" << "relative/../folder/" << "https://o.example/" << "/d/p";
        // A value option as the last word has nothing to take and leaves its default in place.
        QTest::newRow("missing value at the end")
            << QStringList{"--tray", "--api"}
            << true << "127.0.0.1:47930" << "/d" << QUILLMERE_ORIGIN << "/d/p";
    }
    void options() {
        QFETCH(QStringList, arguments);
        qputenv("XDG_CONFIG_HOME", "/d-config");
        arguments.prepend("Quillmere");
        Options options = parseOptions(arguments);
        QFETCH(bool, tray);
        QFETCH(QString, address);
        QFETCH(QString, stateFolder);
        QFETCH(QString, origin);
        QFETCH(QString, program);
        // fill turns the row value "/d" into the default state folder under /d-config and "/d/p"
        // into the program path beside the test executable; every other value, empty ones
        // included, is compared as written.
        auto fill = [](QString value) {
            if (value == "/d") return QString("/d-config/orvane-vellik");
            if (value == "/d/p") return QCoreApplication::applicationDirPath() + "/orvane-vellik";
            return value;
        };
        QCOMPARE(options.tray, tray);
        QCOMPARE(options.launch.address, address);
        QCOMPARE(options.launch.stateFolder, fill(stateFolder));
        QCOMPARE(options.launch.origin, origin);
        QCOMPARE(options.launch.program, fill(program));
    }

    // The instance's socket lives in a folder only this user may enter.
    void instance_folder() {
        QTemporaryDir base;
        // TMPDIR points at a fresh folder, so the fallback folder named with the numeric uid is
        // created inside it.
        qputenv("TMPDIR", base.path().toUtf8());
        QString own = base.path() + "/orvane-quillmere-" + QString::number(::getuid());
        QString runtime = base.path() + "/runtime";
        QVERIFY(QDir().mkdir(runtime));
        auto mode = [](const QString& path, int bits) { return ::chmod(QFile::encodeName(path).constData(), bits) == 0; };
        QVERIFY(mode(runtime, 0700));
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        qputenv("USER", "ana");
        // A runtime folder of mode 0700 holds the socket directly, named with USER.
        QCOMPARE(instancePath(), runtime + "/orvane-quillmere-ana");
        // A runtime folder others may enter, a relative one, or none: the user's own folder instead.
        QVERIFY(mode(runtime, 0755));
        // Once the runtime folder is open to others, instanceFolder creates the uid folder under
        // TMPDIR, and lstat confirms its mode is exactly 0700.
        QCOMPARE(instanceFolder(), own);
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(own).constData(), &info) == 0);
        QCOMPARE(int(info.st_mode & 0777), 0700);
        qputenv("XDG_RUNTIME_DIR", "relative");
        QCOMPARE(instanceFolder(), own);
        qunsetenv("XDG_RUNTIME_DIR");
        QCOMPARE(instanceFolder(), own);
        // That folder opened to others, or a link in its place: no folder at all.
        QVERIFY(mode(own, 0777));
        QCOMPARE(instanceFolder(), QString());
        QCOMPARE(instancePath(), "orvane-quillmere-ana");
        QVERIFY(QDir(own).removeRecursively());
        // A symbolic link is refused even though its target is a private 0700 folder.
        QVERIFY(QFile::link(runtime, own));
        QVERIFY(mode(runtime, 0700));
        QCOMPARE(instanceFolder(), QString());
    }

    void instance_name() {
        qputenv("USER", "ana");
        qputenv("USERNAME", "other");
        // USER wins over USERNAME; an empty USER still counts and leaves nothing after the dash,
        // and USERNAME is used only once USER is unset.
        QCOMPARE(instanceName(), "orvane-quillmere-ana");
        qputenv("USER", "");
        QCOMPARE(instanceName(), "orvane-quillmere-");
        qunsetenv("USER");
        QCOMPARE(instanceName(), "orvane-quillmere-other");
        qunsetenv("USERNAME");
        QCOMPARE(instanceName(), "orvane-quillmere-");
    }
};

QTEST_GUILESS_MAIN(LaunchTest)
#include "launch_test.moc"

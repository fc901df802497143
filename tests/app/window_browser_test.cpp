// "Your records" opens the site's page in the user's browser. The
// offscreen platform opens no addresses, so this program runs on Xvfb, with
// a stand-in xdg-open first on PATH.
#include <QSystemTrayIcon>

#include "window_fixture.h"

using namespace quillmere;
using namespace quillmere::testing;

class WindowBrowserTest : public QObject {
    Q_OBJECT

private slots:
    // "Your records" (window and tray) opens the site's page in the browser.
    void opens_the_records_page() {
        QTemporaryDir bin;
        QFile opener(bin.filePath("xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(("#!/bin/sh\necho \"$@\" >> " + bin.filePath("opened") + "\n").toUtf8());
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.path().toUtf8() + ":" + path);
        auto restore = qScopeGuard([&] { qputenv("PATH", path); });

        Fixture f;
        f.show(live());
        f.control<QPushButton>("Your records")->click();
        f.trayEntry("Your records")->trigger();
        auto opened = [&] {
            QFile file(bin.filePath("opened"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_COMPARE(opened().count('\n'), 2);
        QCOMPARE(opened(), "https://o.example/account/quillmere\nhttps://o.example/account/quillmere\n");
    }

};

QTEST_MAIN(WindowBrowserTest)
#include "window_browser_test.moc"

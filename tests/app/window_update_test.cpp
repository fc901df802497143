// A newer release in the window, on a real X server (Xvfb): a build that
// installs releases offers its button and the "Update automatically" box; a
// build that leaves releases to the package manager says so instead and
// offers neither. When QUILLMERE_SHOTS names a folder, the screen is saved
// there for a person to look at.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "window_fixture.h"

using namespace quillmere;
using namespace quillmere::testing;

class WindowUpdateTest : public QObject {
    Q_OBJECT

private slots:
    void newer_release() {
        QFETCH(QJsonValue, canUpdate);
        QFETCH(QString, button);
        QFETCH(QString, detail);
        QFETCH(bool, autoUpdateBox);
        Fixture f;
        QJsonObject status = with(live(), "update", QJsonObject{{"version", "1.8.0"}});
        if (!canUpdate.isUndefined()) status.insert("canUpdate", canUpdate);
        f.show(status);

        Row program = f.rows().value(0);
        QCOMPARE(program.label, "Quillmere");
        QCOMPARE(program.mark, "waiting");
        QCOMPARE(program.button, button);
        QCOMPARE(program.detail, detail);
        int updateButtons = 0;
        for (auto* b : f.window.findChildren<QPushButton*>()) updateButtons += b->text().startsWith("Update to");
        QCOMPARE(updateButtons, button.isEmpty() ? 0 : 1);
        bool box = false;
        for (auto* check : f.window.findChildren<QCheckBox*>()) box = box || check->text() == "Update automatically";
        QCOMPARE(box, autoUpdateBox);
        // The other two boxes stay.
        QVERIFY(f.control<QCheckBox>("Pause"));
        QVERIFY(f.control<QCheckBox>("Start at login"));

        QString folder = qEnvironmentVariable("QUILLMERE_SHOTS");
        if (!folder.isEmpty()) {
            f.window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&f.window));
            QTest::qWait(300);
            QRect area = f.window.frameGeometry();
            QPixmap shot = f.window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
            QVERIFY(shot.save(QDir(folder).filePath(QString("update-%1.png").arg(QTest::currentDataTag()))));
        }
    }

    void newer_release_data() {
        QTest::addColumn<QJsonValue>("canUpdate");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("autoUpdateBox");
        QTest::newRow("installs") << QJsonValue(true) << "Update to 1.8.0" << "" << true;
        QTest::newRow("package") << QJsonValue(false) << ""
                                 << "Version 1.8.0 is available — update it with your package manager" << false;
        // An uploader from before the member existed installed its releases.
        QTest::newRow("unsaid") << QJsonValue(QJsonValue::Undefined) << "Update to 1.8.0" << "" << true;
    }
};

QTEST_MAIN(WindowUpdateTest)
#include "window_update_test.moc"

// The window in the user's language: this program runs with German as the
// preferred interface language.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "window/window.h"

using namespace quillmere;

class WindowLanguageTest : public QObject {
    Q_OBJECT

private slots:
    // Launch is built directly rather than through the test fixture, and the expected texts below
    // are those of the not-running state: one value label, one button and the full tray menu, all
    // in German.
    void speaks_german() {
        Window window(Launch{"127.0.0.1:1", "", "https://o.example", "/nowhere"});
        QStringList values, buttons, entries;
        for (QLabel* label : window.findChildren<QLabel*>("value")) values << label->text();
        for (QPushButton* button : window.findChildren<QPushButton*>()) buttons << button->text();
        for (QAction* action : window.findChild<QMenu*>()->actions()) entries << action->text();
        QCOMPARE(values, QStringList{"Läuft nicht auf diesem Computer"});
        QCOMPARE(buttons, QStringList{"Installieren"});
        // The separator action has no text, which is why an empty string sits between the last two
        // menu entries.
        QCOMPARE(entries, (QStringList{"Öffnen", "Jetzt hochladen", "Pausieren", "Deine Daten", "Über Quillmere", "",
                                       "Quillmere beenden"}));
        QCOMPARE(window.findChild<QSystemTrayIcon*>()->toolTip(), "Quillmere: Läuft nicht auf diesem Computer");
        QCOMPARE(window.windowTitle(), "Quillmere");
    }
};

QTEST_MAIN(WindowLanguageTest)
#include "window_language_test.moc"

// The tray on Linux, on the offscreen platform, fed by a real local server
// that plays the uploader: its picture and one-line tooltip per state, one
// notice per condition until it clears, and the About box.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTcpSocket>
#include <QTest>

#include "window_fixture.h"

using namespace quillmere;
using namespace quillmere::testing;

namespace {

// QJsonDocument::fromJson gives a null document on a parse error, and array() on a null or
// non-array document is empty, so a mistyped literal in a row becomes a status with no saves
// rather than a failure here.
QJsonArray array(const QByteArray& json) {
    return QJsonDocument::fromJson(json).array();
}

// The tray's notices so far, as "condition: title | message".
QStringList notices(Fixture& f) {
    // The tray keeps its notices in a dynamic string-list property, so a test compares the whole
    // ordered list with QCOMPARE and needs no notification service on the offscreen platform.
    return f.window.findChild<QSystemTrayIcon*>()->property("notices").toStringList();
}

// Both icons are drawn at 32x32 and brought to one pixel format, because QImage equality also
// compares formats; two identical pictures loaded in different formats would otherwise differ.
QImage pixels(const QIcon& icon) {
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot named with a _data suffix supplies the rows
// for the slot of the same name.
class WindowTrayTest : public QObject {
    Q_OBJECT

private slots:
    void picture_and_tooltip_data() {
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("toolTip");
        // An empty object is never sent (see picture_and_tooltip), so this row shows the tray
        // before the uploader has answered at all.
        QTest::newRow("not running") << QJsonObject() << ":/tray-off.png" << "Quillmere: Not running on this computer";
        QTest::newRow("uploaded") << live() << ":/tray.png" << "Quillmere: Uploaded 11/14/23 10:14 PM";
        QTest::newRow("waiting") << with(live(), "saves", array(R"([{"state":"pending"}])")) << ":/tray.png"
                                 << "Quillmere: Waiting to upload";
        QTest::newRow("not linked") << with(live(), "key", QJsonValue()) << ":/tray-unlinked.png"
                                    << "Quillmere: Not linked";
        // The uploader's own words, "status 401", are left out here: after "Not linked" only the
        // translated sentence follows, unlike the failure rows below, which append the reason in
        // parentheses.
        QTest::newRow("key rejected")
            << withAll(live(), {{"key", QJsonValue()},
                                {"saves", array(R"([{"state":"unlinked","reasonCode":"key","reason":"status 401"}])")}})
            << ":/tray-unlinked.png"
            << "Quillmere: Not linked — The site no longer accepts this computer's key: link it again.";
        QTest::newRow("paused") << with(live(), "paused", true) << ":/tray-paused.png" << "Quillmere: Paused";
        // A failing save does not change the paused picture or tooltip, so pause is checked before
        // the saves' states.
        QTest::newRow("paused wins over a failure")
            << withAll(live(), {{"paused", true}, {"saves", array(R"([{"state":"failed","reasonCode":"network"}])")}})
            << ":/tray-paused.png" << "Quillmere: Paused";
        // The translated reason first, the uploader's own words after it.
        QTest::newRow("failed, site unreachable")
            << with(live(), "saves",
                    array(R"([{"state":"failed","reasonCode":"network","reason":"connect: connection refused",)"
                          R"("retryAt":1700000060000}])"))
            << ":/tray-failed.png"
            << "Quillmere: Upload failed — The site could not be reached. (connect: connection refused)";
        // The reason already appears inside the translated sentence, so it is not appended a
        // second time in parentheses as in the row above.
        QTest::newRow("failed, reason already in the sentence")
            << with(live(), "saves", array(R"([{"state":"failed","reasonCode":"server","reason":"status 503"}])"))
            << ":/tray-failed.png" << "Quillmere: Upload failed — The site had a problem (status 503).";
        // A code with no translation leaves only the state's name: no dash and no sentence follow
        // it.
        QTest::newRow("refused, unknown code") << with(live(), "saves", array(R"([{"state":"refused","reasonCode":"odd"}])"))
                                               << ":/tray-failed.png" << "Quillmere: Refused";
    }
    // Each row builds its own Fixture, so no tray state carries over from one row to the next.
    void picture_and_tooltip() {
        QFETCH(QJsonObject, status);
        QFETCH(QString, picture);
        QFETCH(QString, toolTip);
        Fixture f;
        // The "not running" row skips show() entirely, leaving the tray as the fixture first built
        // it.
        if (!status.isEmpty()) f.show(status);
        auto* tray = f.window.findChild<QSystemTrayIcon*>();
        QCOMPARE(tray->property("picture").toString(), picture);
        QCOMPARE(tray->toolTip(), toolTip);
        QVERIFY(!toolTip.contains('\n'));
        // The icon is that picture, and the pictures differ from each other.
        QCOMPARE(pixels(tray->icon()), pixels(QIcon(picture)));
        // Every other picture is compared too, so two states drawn alike would fail; QVERIFY2
        // names the resource that clashed.
        for (const char* other : {":/tray.png", ":/tray-off.png", ":/tray-failed.png", ":/tray-paused.png",
                                  ":/tray-unlinked.png"}) {
            if (picture != other) QVERIFY2(pixels(QIcon(other)) != pixels(QIcon(picture)), other);
        }
    }

    // One notice when a condition comes, none while it holds, one more only
    // after it cleared; a restart of the uploader repeats nothing.
    void notice_once_per_condition() {
        Fixture f;
        // The two failures share the state "failed" but differ in reasonCode; both fall under the
        // one "failing" condition, so moving between them is not news.
        QJsonObject failing = with(live(), "saves", array(R"([{"state":"failed","reasonCode":"network"}])"));
        QJsonObject failingOtherwise =
            with(live(), "saves", array(R"([{"state":"failed","reasonCode":"server","reason":"status 502"}])"));
        f.show(live());
        QCOMPARE(notices(f), QStringList());
        f.show(failing);
        QStringList expected{"failing: Quillmere cannot upload your records | The site could not be reached."};
        QCOMPARE(notices(f), expected);
        f.show(failingOtherwise);
        f.show(failing);
        QCOMPARE(notices(f), expected);

        // Only the pointer is kept, to tell the reconnected stream from this one by address.
        QTcpSocket* ended = f.server.stream;
        f.server.endStream();
        // QTRY_ macros keep processing events while they poll, so the window can notice the closed
        // stream and later reconnect.
        QTRY_COMPARE(f.window.findChild<QSystemTrayIcon*>()->property("picture").toString(), ":/tray-off.png");
        QTRY_VERIFY_WITH_TIMEOUT(f.server.stream && f.server.stream != ended, 10000);
        f.show(failing);
        // The same failure after the reconnection adds nothing: the notice record outlives the
        // stream.
        QCOMPARE(notices(f), expected);

        f.show(live());
        // Passing through live() cleared the condition, so this failure adds a second notice
        // carrying the current reason's sentence.
        f.show(failingOtherwise);
        expected << "failing: Quillmere cannot upload your records | The site had a problem (status 502).";
        QCOMPARE(notices(f), expected);

        // Paused, the failure is not news; after resuming it is again.
        f.show(with(failing, "paused", true));
        QCOMPARE(notices(f), expected);
        f.show(failing);
        // Resuming makes the failure new again, giving a third notice.
        QCOMPARE(notices(f).size(), 3);
    }

    void notice_for_a_link() {
        Fixture f;
        QJsonObject rejected = withAll(
            live(), {{"key", QJsonValue()}, {"saves", array(R"([{"state":"unlinked","reasonCode":"key"}])")}});
        QJsonObject unlinked = with(live(), "key", QJsonValue());
        f.show(rejected);
        // A rejected key needs a link too: one notice says both.
        QStringList expected{
            "key: Link this computer again | The site no longer accepts this computer's key: link it again. Uploads "
            "wait until this computer is linked to your Ambrel account again."};
        QCOMPARE(notices(f), expected);
        QCOMPARE(f.row("Linked as").detail, "The site no longer accepts this computer's key: link it again.");
        // A plain missing key right after a rejected one adds no notice, and the "Linked as"
        // detail empties.
        f.show(unlinked);
        QCOMPARE(notices(f), expected);
        QCOMPARE(f.row("Linked as").detail, "");
        f.show(live());
        // After live() cleared the condition, the busy link state raises the "link" notice; the
        // bare unlinked status that follows adds none.
        f.show(with(unlinked, "busy", "link"));
        expected << "link: Link this computer | Quillmere uploads your records once this computer is linked to your "
                    "Ambrel account.";
        QCOMPARE(notices(f), expected);
        f.show(unlinked);
        QCOMPARE(notices(f), expected);
    }

    void about_box() {
        Fixture f;
        f.trayEntry("About Quillmere")->trigger();
        // The box is looked up by object name, so the second trigger must reuse it rather than
        // create another child with the same name.
        auto* box = f.window.findChild<QMessageBox*>("about");
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), "About Quillmere");
        QString text = box->text();
        // QUILLMERE_VERSION is a string literal, joined to "Version " at compile time.
        QVERIFY2(text.contains("Version " QUILLMERE_VERSION), qPrintable(text));
        QVERIFY(text.contains("href=\"https:" "//o.example\">The Ambrel site</a>"));
        QVERIFY(text.contains("href=\"https:" "//o.example/account/quillmere\">Your records</a>"));
        // A second choice brings the same box forward.
        f.trayEntry("About Quillmere")->trigger();
        QCOMPARE(f.window.findChildren<QMessageBox*>("about").size(), 1);
        box->accept();
        // The held pointer is not used after accept(); the check goes through findChild, which
        // finds no child named "about" once the box is gone.
        QTRY_VERIFY(!f.window.findChild<QMessageBox*>("about"));
    }
};

// QTEST_MAIN builds the QApplication and runs the slots; the .moc include is needed because
// Q_OBJECT is declared in this .cpp.
QTEST_MAIN(WindowTrayTest)
#include "window_tray_test.moc"

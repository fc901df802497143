// Linking again from the window of a linked computer: offered only behind a
// question, and only the confirmed question sends the link command with the
// replacement asked for.
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "window_fixture.h"

using namespace quillmere;
using namespace quillmere::testing;

class WindowRelinkTest : public QObject {
    Q_OBJECT

private:
    // The question is looked up by object name on each call, so a null result means the box is no
    // longer a child of the window, not merely hidden.
    static QMessageBox* question(Fixture& f) { return f.window.findChild<QMessageBox*>("relink"); }
    // Finds the box's button by its visible text; returns nullptr when no button has that text, or
    // when the match is not a QPushButton.
    static QPushButton* answer(QMessageBox* box, const QString& text) {
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == text) return qobject_cast<QPushButton*>(button);
        }
        return nullptr;
    }

private slots:
    void link_again_asks_first() {
        Fixture f;
        f.show(live());
        Row linked = f.row("Linked as");
        QCOMPARE(linked.button, "Link again");
        QVERIFY(linked.buttonEnabled);
        QCOMPARE(linked.kind, "secondary");

        // Kept: the question goes and nothing is sent.
        f.control<QPushButton>("Link again")->click();
        QMessageBox* box = question(f);
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QVERIFY(box->text().contains("again"));
        // Keep is the default button, so pressing Enter on the question does not link again.
        QCOMPARE(box->defaultButton(), answer(box, "Keep"));
        answer(box, "Keep")->click();
        QTRY_VERIFY(!question(f));
        // A short wait gives any stray request time to reach the server before asserting that none
        // arrived.
        QTest::qWait(200);
        QCOMPARE(f.commands().size(), 0);

        // Confirmed: one link command that asks for the replacement.
        f.control<QPushButton>("Link again")->click();
        box = question(f);
        QVERIFY(box);
        answer(box, "Link again")->click();
        QTRY_COMPARE(f.commands().size(), 1);
        QCOMPARE(f.commands()[0].path, "/v1/link");
        QCOMPARE(f.commands()[0].body, R"({"replace":true})");
    }

    void link_again_waits_while_busy_data() {
        QTest::addColumn<QJsonValue>("busy");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("enabled");
        // Unlike the unlinked Link this computer button, which stays enabled while busy is pass,
        // Link again is disabled for every non-null busy value; only a link in progress also
        // changes its text.
        QTest::newRow("idle") << QJsonValue(QJsonValue::Null) << "Link again" << true;
        QTest::newRow("linking") << QJsonValue("link") << "Linking…" << false;
        QTest::newRow("passing") << QJsonValue("pass") << "Link again" << false;
    }
    void link_again_waits_while_busy() {
        QFETCH(QJsonValue, busy);
        QFETCH(QString, button);
        QFETCH(bool, enabled);
        Fixture f;
        f.show(with(live(), "busy", busy));
        Row linked = f.row("Linked as");
        QCOMPARE(linked.button, button);
        QCOMPARE(linked.buttonEnabled, enabled);
    }
};

QTEST_MAIN(WindowRelinkTest)
#include "window_relink_test.moc"

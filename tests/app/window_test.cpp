// The window on the offscreen platform, driven by status documents that a
// real local HTTP server streams to it: states, rows, controls, history,
// removal, tray and sizing.
#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "foreign_listener.h"
#include "window_fixture.h"

using namespace quillmere;
using namespace quillmere::testing;

// Each test builds its own Fixture; show() hands the window a status document, rows(), row() and
// control() read back what it rendered, and commands() lists the requests the window posted, with
// path, body and headers.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void not_running_offers_install() {
        QTemporaryDir bin;
        QString program = bin.filePath("orvane-vellik");
        QFile script(program);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script writes its arguments to started.part and only then renames it to started, so
        // the file appears whole and the QTRY_VERIFY below cannot read it half written; echo ends
        // the line with a newline, hence setup followed by a newline.
        script.write(("#!/bin/sh\necho \"$@\" > " + bin.filePath("started.part") + "\nmv " +
                      bin.filePath("started.part") + " " + bin.filePath("started") + "\n").toUtf8());
        script.close();
        // Owner-only read, write and execute bits let the window run the script directly.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The fixture gets the script's path; before any document the window shows only the single
        // not-running row.
        Fixture f(program);
        QCOMPARE(f.window.windowTitle(), "Quillmere");
        QList<Row> rows = f.rows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].label, "Quillmere");
        QCOMPARE(rows[0].value, "Not running on this computer");
        QCOMPARE(rows[0].mark, "notready");
        QCOMPARE(rows[0].button, "Install");
        QVERIFY(rows[0].buttonEnabled);

        // Install runs the program with the single argument setup.
        f.control<QPushButton>("Install")->click();
        QTRY_VERIFY(QFile::exists(bin.filePath("started")));
        QFile started(bin.filePath("started"));
        QVERIFY(started.open(QIODevice::ReadOnly));
        QCOMPARE(started.readAll(), "setup\n");
    }

    void first_document_switches_state() {
        Fixture f;
        QCOMPARE(f.rows().value(0).value, "Not running on this computer");
        // A null key is the unlinked state: two rows, the program row ready with no button and
        // Linked as showing Not linked, marked notready.
        f.show(with(live(), "key", QJsonValue::Null));
        QList<Row> rows = f.rows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].mark, "ready");
        QCOMPARE(rows[0].button, "");
        QCOMPARE(rows[1].label, "Linked as");
        QCOMPARE(rows[1].value, "Not linked");
        QCOMPARE(rows[1].mark, "notready");

        // An empty key is still a key: the live state.
        f.show(with(live(), "key", ""));
        QCOMPARE(f.rows().size(), 6);

        // The stream ends: back to not running at once.
        f.server.endStream();
        QTRY_COMPARE(f.rows().value(0).value, "Not running on this computer");
    }

    // Another user holds the uploader's port: the window says so, offers no
    // install, and that listener hears nothing from it.
    void port_held_by_another_user() {
        // Skipped where no listener can be run as another user of this machine.
        if (!canRunAsOther()) QSKIP("needs root, setpriv and python3");
        ForeignListener other(0);
        QVERIFY(other.port() > 0);
        QTemporaryDir state;
        Window window(Launch{QString("127.0.0.1:%1").arg(other.port()), state.path(), "https://o.example", "/nowhere"});
        QTest::qWait(300);  // the first render's widgets are gone
        QStringList texts;
        // All labels are collected, not only value labels, and joined into the failure message so
        // a mismatch shows what the window actually says.
        for (const QLabel* label : window.findChildren<QLabel*>()) texts << label->text();
        QVERIFY2(texts.contains("Not reachable: another user of this computer holds the uploader's port."),
                 qPrintable(texts.join(" | ")));
        QVERIFY(!texts.contains("Not running on this computer"));
        // Checked on every button, since the status row may have none at all.
        for (const QPushButton* button : window.findChildren<QPushButton*>()) QVERIFY(button->text() != "Install");
        QCOMPARE(window.findChild<QSystemTrayIcon*>()->toolTip(),
                 "Quillmere: Not reachable: another user of this computer holds the uploader's port.");
        // An empty byte array shows the window wrote no bytes at all to that listener.
        QCOMPARE(other.received(), QByteArray());
    }

    // Columns: the busy job, the offered update version (empty for none), then the expected text
    // and enabled state of the program row's button and of the link row's button.
    void link_and_update_buttons_data() {
        QTest::addColumn<QJsonValue>("busy");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("programButton");
        QTest::addColumn<bool>("programEnabled");
        QTest::addColumn<QString>("linkButton");
        QTest::addColumn<bool>("linkEnabled");
        // Without an update the program row has no button; its enabled state is then not compared.
        QTest::newRow("idle, no update") << QJsonValue() << "" << "" << false << "Link this computer" << true;
        QTest::newRow("idle, update") << QJsonValue() << "2.0.0" << "Update to 2.0.0" << true << "Link this computer"
                                      << true;
        // An update in progress relabels and disables only the update button; the link button
        // stays usable.
        QTest::newRow("updating") << QJsonValue("update") << "2.0.0" << "Updating…" << false
                                  << "Link this computer" << true;
        // A link in progress disables both buttons, and only the link button changes its text.
        QTest::newRow("linking") << QJsonValue("link") << "2.0.0" << "Update to 2.0.0" << false << "Linking…"
                                 << false;
        // pass leaves the unlinked link button enabled, unlike the controls checked in busy_rule,
        // which any non-null busy disables.
        QTest::newRow("passing") << QJsonValue("pass") << "" << "" << false << "Link this computer" << true;
    }
    void link_and_update_buttons() {
        QFETCH(QJsonValue, busy);
        QFETCH(QString, update);
        QFETCH(QString, programButton);
        QFETCH(bool, programEnabled);
        QFETCH(QString, linkButton);
        QFETCH(bool, linkEnabled);
        Fixture f;
        // A null key keeps the computer unlinked, so row 1 is the Linked as row carrying the Link
        // this computer button.
        QJsonObject status = withAll(live(), {{"key", QJsonValue::Null}, {"busy", busy.isUndefined() ? QJsonValue() : busy}});
        if (!update.isEmpty()) status.insert("update", QJsonObject{{"version", update}});
        f.show(status);
        QList<Row> rows = f.rows();
        QCOMPARE(rows[0].button, programButton);
        // An offered update marks the program row waiting instead of ready.
        QCOMPARE(rows[0].mark, update.isEmpty() ? "ready" : "waiting");
        if (!programButton.isEmpty()) QCOMPARE(rows[0].buttonEnabled, programEnabled);
        QCOMPARE(rows[1].button, linkButton);
        QCOMPARE(rows[1].buttonEnabled, linkEnabled);
    }

    void buttons_send_commands() {
        Fixture f;
        QJsonObject status = with(live(), "key", QJsonValue::Null);
        status.insert("update", QJsonObject{{"version", "2.0.0"}});
        f.show(status);
        // Each button posts its own command; the link body is an empty object, with no replace
        // member.
        f.control<QPushButton>("Link this computer")->click();
        f.control<QPushButton>("Update to 2.0.0")->click();
        QTRY_COMPARE(f.commands().size(), 2);
        QCOMPARE(f.commands()[0].path, "/v1/link");
        QCOMPARE(f.commands()[0].body, "{}");
        // Commands carry an x-vellik-control header; here only the link request's value is
        // checked.
        QCOMPARE(f.commands()[0].headers.value("x-vellik-control"), "t0k");
        QCOMPARE(f.commands()[1].path, "/v1/update");
    }

    void live_rows() {
        Fixture f;
        f.show(live());
        QList<Row> rows = f.rows();
        // The full live document yields six rows in a fixed order, read from the labels in grid
        // column 1.
        QCOMPARE(rows.size(), 6);
        QStringList labels;
        for (const Row& r : rows) labels << r.label;
        QCOMPARE(labels, (QStringList{"Quillmere", "Linked as", "Game folder", "AddOns", "Saved records", "Upload"}));
        QCOMPARE(rows[1].value, "Ana's desk");
        QCOMPARE(rows[2].value, "/games/wow");
        QCOMPARE(rows[2].mark, "ready");
        QCOMPARE(rows[2].button, "Change");
        QCOMPARE(rows[2].kind, "secondary");
        // The AddOns row shows the installed version and, in this document, no button.
        QCOMPARE(rows[3].value, "1.7.7");
        QCOMPARE(rows[3].button, "");
        // Saved records shows the latest writtenAt and Upload the latest sentAt of the live
        // document, each as a short date and time.
        QCOMPARE(rows[4].value, "Saved 11/14/23 10:13 PM");
        QCOMPARE(rows[4].mark, "ready");
        QCOMPARE(rows[5].value, "Uploaded 11/14/23 10:14 PM");
    }

    void upload_row_data() {
        QTest::addColumn<QByteArray>("saves");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("mark");
        // With no saves the row waits; paused only changes the text, not the mark.
        QTest::newRow("no saves") << QByteArray("[]") << false << "Waiting to upload" << "waiting";
        QTest::newRow("no saves, paused") << QByteArray("[]") << true << "Paused" << "waiting";
        // The highest sentAt is shown wherever it sits in the array: 1700000060000 beats
        // 1600000000000 though it comes first.
        QTest::newRow("all sent, latest date")
            << QByteArray(R"([{"state":"sent","sentAt":1700000060000},{"state":"sent","sentAt":1600000000000}])")
            << false << "Uploaded 11/14/23 10:14 PM" << "ready";
        // One problem save outweighs any number of sent ones.
        QTest::newRow("refused among sent")
            << QByteArray(R"([{"state":"sent"},{"state":"refused"},{"state":"sent"}])") << false << "Refused"
            << "notready";
        // Between two problems the later one in the array is shown: invalid after failed gives
        // Cannot be read.
        QTest::newRow("later problem wins")
            << QByteArray(R"([{"state":"failed"},{"state":"invalid"}])") << false << "Cannot be read" << "notready";
        QTest::newRow("failed") << QByteArray(R"([{"state":"failed"}])") << false << "Upload failed" << "notready";
        QTest::newRow("unlinked") << QByteArray(R"([{"state":"unlinked"}])") << false << "Not linked" << "notready";
        // A state the window does not know still counts as a problem, marked notready, but gets no
        // text.
        QTest::newRow("unknown problem shows nothing")
            << QByteArray(R"([{"state":"odd"}])") << false << "" << "notready";
        // A pending save outweighs sent ones and the row waits.
        QTest::newRow("pending among sent")
            << QByteArray(R"([{"state":"sent","sentAt":5},{"state":"pending"}])") << false << "Waiting to upload"
            << "waiting";
        // A problem outweighs a pending save even when the pending one comes later, so later-wins
        // applies only among problems.
        QTest::newRow("problem before pending")
            << QByteArray(R"([{"state":"refused"},{"state":"pending"}])") << false << "Refused" << "notready";
        // Paused is decided before anything else: a failed save still shows Paused, marked
        // waiting.
        QTest::newRow("paused wins over problems")
            << QByteArray(R"([{"state":"failed"}])") << true << "Paused" << "waiting";
    }
    void upload_row() {
        QFETCH(QByteArray, saves);
        QFETCH(bool, paused);
        QFETCH(QString, value);
        QFETCH(QString, mark);
        Fixture f;
        // The data row's JSON text is parsed into an array, and saves and paused are set together
        // in the live document.
        f.show(withAll(live(), {{"saves", QJsonDocument::fromJson(saves).array()}, {"paused", paused}}));
        Row upload = f.row("Upload");
        QCOMPARE(upload.value, value);
        QCOMPARE(upload.mark, mark);
    }

    void upload_reason_data() {
        QTest::addColumn<QByteArray>("saves");
        QTest::addColumn<bool>("unwritable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("detail");
        // Each reasonCode has its own sentence; a retryAt adds the next try, formatted like the
        // other dates, and server puts the reason in brackets.
        QTest::newRow("server trouble with its next attempt")
            << QByteArray(R"([{"state":"failed","reasonCode":"server","reason":"status 503","retryAt":1700000060000}])")
            << false << "Upload failed" << "The site had a problem (status 503). Next try 11/14/23 10:14 PM.";
        // rejected with a null retryAt gives no next try; the reason follows a colon instead.
        QTest::newRow("refused content waits for a change")
            << QByteArray(R"([{"state":"failed","reasonCode":"rejected","reason":"status 400: too old","retryAt":null}])")
            << false << "Upload failed" << "The site did not take this save: status 400: too old";
        // Failed, then invalid, then pending: the detail explains the invalid save, the last
        // problem in the array, matching the row's value.
        QTest::newRow("the save that stands in the way tells why")
            << QByteArray(R"([{"state":"failed","reasonCode":"network","retryAt":1700000060000},)"
                          R"({"state":"invalid","reasonCode":"invalid","reason":"line 3: unexpected"},)"
                          R"({"state":"pending"}])")
            << false << "Cannot be read" << "The save file is not valid: line 3: unexpected";
        // An unknown reasonCode gives no detail line at all.
        QTest::newRow("unknown reason, no line") << QByteArray(R"([{"state":"failed","reasonCode":"odd"}])") << false
                                                 << "Upload failed" << "";
        // A stateError adds its own sentence even when every save was sent; the error text itself
        // is not shown.
        QTest::newRow("sent, state folder cannot be written")
            << QByteArray(R"([{"state":"sent","sentAt":1700000060000}])") << true << "Uploaded 11/14/23 10:14 PM"
            << "Quillmere cannot write its own files. It remembers what it sent only until it stops.";
        // Both sentences appear, the save's first, joined by a newline; the network sentence
        // leaves out the reason connect, which only the tooltip carries.
        QTest::newRow("both")
            << QByteArray(R"([{"state":"failed","reasonCode":"network","reason":"connect","retryAt":1700000060000}])")
            << true << "Upload failed"
            << "The site could not be reached. Next try 11/14/23 10:14 PM.\n"
               "Quillmere cannot write its own files. It remembers what it sent only until it stops.";
    }
    void upload_reason() {
        QFETCH(QByteArray, saves);
        QFETCH(bool, unwritable);
        QFETCH(QString, value);
        QFETCH(QString, detail);
        Fixture f;
        QJsonObject status = withAll(live(), {{"saves", QJsonDocument::fromJson(saves).array()}});
        // Any stateError value marks the state folder as unwritable; a read-only rename failure is
        // used here.
        if (unwritable) status.insert("stateError", "rename: read-only file system");
        f.show(status);
        Row upload = f.row("Upload");
        QCOMPARE(upload.value, value);
        QCOMPARE(upload.detail, detail);
        // The uploader's own words are the reason line's tooltip.
        QJsonObject problem;
        // Picks the last save whose state is neither sent nor pending, the same save the detail
        // line explains; stays empty when every save is sent or pending.
        for (const QJsonValue& save : QJsonDocument::fromJson(saves).array()) {
            if (save.toObject().value("state") != "sent" && save.toObject().value("state") != "pending") {
                problem = save.toObject();
            }
        }
        QString tip;
        QGridLayout* grid = f.grid();
        // Scans the label cells in grid column 1; the Upload row's detail line sits one grid line
        // below it in column 2, and r + 1 < rowCount keeps that lookup inside the grid.
        for (int r = 0; r + 1 < grid->rowCount(); ++r) {
            QLayoutItem* label = grid->itemAtPosition(r, 1);
            QLayoutItem* line = grid->itemAtPosition(r + 1, 2);
            if (label && text(label) == "Upload" && line) tip = line->widget()->toolTip();
        }
        // An unknown reasonCode expects an empty tooltip; otherwise the tooltip is the raw reason,
        // and toString on a missing member gives an empty string, as in the all-sent case.
        QCOMPARE(tip, problem.value("reasonCode") == "odd" ? QString() : problem.value("reason").toString());
    }

    void saved_records_row_data() {
        QTest::addColumn<QByteArray>("saves");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("mark");
        // No saves: the row asks the player to make the game write one, and waits.
        QTest::newRow("none") << QByteArray("[]") << "Log out, or type /reload or /qmsave in game." << "waiting";
        // The highest writtenAt is shown regardless of order; writtenAt 1 is a real but older
        // time.
        QTest::newRow("latest of several")
            << QByteArray(R"([{"writtenAt":1600000000000},{"writtenAt":1700000000000},{"writtenAt":1}])")
            << "Saved 11/14/23 10:13 PM" << "ready";
        // Only integral numbers count: 1.5 and the numeric string both become 0, so no save has a
        // time and the row reads as if there were none.
        QTest::newRow("fractions and text count as 0")
            << QByteArray(R"([{"writtenAt":1.5},{"writtenAt":"1700000000000"}])")
            << "Log out, or type /reload or /qmsave in game." << "waiting";
    }
    void saved_records_row() {
        QFETCH(QByteArray, saves);
        QFETCH(QString, value);
        QFETCH(QString, mark);
        Fixture f;
        f.show(with(live(), "saves", QJsonDocument::fromJson(saves).array()));
        QCOMPARE(f.row("Saved records").value, value);
        QCOMPARE(f.row("Saved records").mark, mark);
    }

    void addon_row_data() {
        QTest::addColumn<QJsonValue>("installed");
        QTest::addColumn<QString>("bundled");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("detail");
        // Versions compare numerically part by part, so 10 beats 9 and the installed 1.10 needs no
        // update.
        QTest::newRow("1.10 is newer than 1.9")
            << QJsonValue("1.10") << "1.9" << "ready" << "1.10" << "ready" << "" << "";
        // Missing trailing parts count as 0, making 1.2 equal to 1.2.0; the installed string is
        // shown as written.
        QTest::newRow("1.2 equals 1.2.0") << QJsonValue("1.2") << "1.2.0" << "ready" << "1.2" << "ready" << "" << "";
        QTest::newRow("1.2 is behind 1.2.1") << QJsonValue("1.2") << "1.2.1" << "ready" << "1.2" << "waiting"
                                             << "Update" << "";
        QTest::newRow("1.9 is behind 1.10")
            << QJsonValue("1.9") << "1.10" << "ready" << "1.9" << "waiting" << "Update" << "";
        // A non-numeric part is 0: 1.x.3 compares as 1.0.3, equal to the bundled version.
        QTest::newRow("bad parts count as 0")
            << QJsonValue("1.x.3") << "1.0.3" << "ready" << "1.x.3" << "ready" << "" << "";
        // 4294967296 is 2^32, one past the 32-bit range, so that part becomes 0 and 1.4294967296
        // falls behind 1.1.
        QTest::newRow("beyond 32 bits counts as 0")
            << QJsonValue("1.4294967296") << "1.1" << "ready" << "1.4294967296" << "waiting" << "Update" << "";
        // With no installed version the row says Missing; an Install button appears only when the
        // folder is ready.
        QTest::newRow("missing, folder ready")
            << QJsonValue() << "1.7.7" << "ready" << "Missing" << "waiting" << "Install"
            << "Setup has not put it in this game folder yet, or it was removed. Install puts it back.";
        // A service that ran before setup: a step to take, not a dead end.
        QTest::newRow("missing, no folder chosen")
            << QJsonValue() << "1.7.7" << "unchosen" << "Missing" << "waiting" << ""
            << "The addon is installed when Quillmere knows the game folder. Choose it above.";
        // A broken folder leaves a missing addon notready, with no button and no detail.
        QTest::newRow("missing, folder broken") << QJsonValue() << "1.7.7" << "broken" << "Missing" << "notready"
                                                << "" << "";
        // Behind while the folder is broken: still waiting, but no Update button is offered.
        QTest::newRow("behind, folder not ready") << QJsonValue("1.0") << "1.7.7" << "broken" << "1.0" << "waiting"
                                                  << "" << "";
    }
    void addon_row() {
        QFETCH(QString, detail);
        QFETCH(QJsonValue, installed);
        QFETCH(QString, bundled);
        QFETCH(QString, folder);
        QFETCH(QString, value);
        QFETCH(QString, mark);
        QFETCH(QString, button);
        Fixture f;
        QJsonObject status = live();
        status.insert("addon", QJsonObject{{"installed", installed.isUndefined() ? QJsonValue() : installed},
                                           {"bundled", bundled}});
        // Only unchosen and broken replace the folder; ready keeps the live document's own folder.
        if (folder == "unchosen") {
            status.insert("folder", QJsonObject{{"root", QJsonValue()},
                                                {"error", "No game folder was selected."},
                                                {"unknown", QJsonValue()}});
        } else if (folder == "broken") {
            status.insert("folder", QJsonObject{{"root", "/g"}, {"error", "gone"}, {"unknown", QJsonValue()}});
        }
        f.show(status);
        Row addon = f.row("AddOns");
        QCOMPARE(addon.value, value);
        QCOMPARE(addon.mark, mark);
        QCOMPARE(addon.button, button);
        QCOMPARE(addon.detail, detail);
        // Every offered button, Install or Update, posts to /v1/addon.
        if (!button.isEmpty()) {
            f.control<QPushButton>(button)->click();
            QTRY_COMPARE(f.commands().size(), 1);
            QCOMPARE(f.commands()[0].path, "/v1/addon");
        }
    }

    void folder_row_data() {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<QString>("detail");
        // A root without an error shows the path itself, marked ready, with no detail.
        QTest::newRow("ready") << QByteArray(R"({"root":"/g","error":null,"unknown":null})") << "/g" << "ready" << "";
        // A root with an error asks for the folder again, notready, and shows the error as the
        // detail line.
        QTest::newRow("root with an error")
            << QByteArray(R"({"root":"/g","error":"The selected game folder is unavailable.","unknown":null})")
            << "Choose the World of Warcraft folder." << "notready" << "The selected game folder is unavailable.";
        // No root at all is a step still to take: waiting rather than notready.
        QTest::newRow("none chosen")
            << QByteArray(R"({"root":null,"error":"No game folder was selected.","unknown":[]})")
            << "Choose the World of Warcraft folder." << "waiting" << "No game folder was selected.";
        // Unknown game versions replace the value with a sentence listing them, separated by
        // commas with a final and, and the error detail is not shown.
        QTest::newRow("unknown versions, detail suppressed")
            << QByteArray(R"({"root":null,"error":"none usable","unknown":[{"version":"11.0"},{"version":"11.1"},{"version":"12.0"}]})")
            << "Quillmere does not read World of Warcraft 11.0, 11.1, and 12.0 yet. It updates itself as soon as it can."
            << "notready" << "";
        // A single version is listed alone, and the row is notready even though error is null.
        QTest::newRow("one unknown version")
            << QByteArray(R"({"root":null,"error":null,"unknown":[{"version":"12.0"}]})")
            << "Quillmere does not read World of Warcraft 12.0 yet. It updates itself as soon as it can." << "notready"
            << "";
    }
    void folder_row() {
        QFETCH(QByteArray, folder);
        QFETCH(QString, value);
        QFETCH(QString, mark);
        QFETCH(QString, detail);
        Fixture f;
        f.show(with(live(), "folder", parse(folder)));
        Row row = f.row("Game folder");
        QCOMPARE(row.value, value);
        QCOMPARE(row.mark, mark);
        QCOMPARE(row.detail, detail);
        // Change is offered in every folder state.
        QCOMPARE(row.button, "Change");
        // A detail line takes a grid line of its own: the next row starts below it.
        QCOMPARE(f.rows().size(), 6);
        QCOMPARE(f.grid()->itemAtPosition(detail.isEmpty() ? 3 : 4, 1)->widget()->property("text").toString(),
                 "AddOns");
    }

    // Only a null busy counts as idle: an empty job name and a missing member disable the controls
    // just like pass.
    void busy_rule_data() {
        QTest::addColumn<QJsonValue>("busy");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("idle") << QJsonValue(QJsonValue::Null) << true;
        QTest::newRow("pass") << QJsonValue("pass") << false;
        QTest::newRow("empty job name") << QJsonValue("") << false;
        QTest::newRow("member missing") << QJsonValue(QJsonValue::Undefined) << false;
    }
    void busy_rule() {
        QFETCH(QJsonValue, busy);
        QFETCH(bool, enabled);
        Fixture f;
        QJsonObject status = live();
        // An installed version older than the bundled one makes the Update button appear so its
        // state can be checked.
        status.insert("addon", QJsonObject{{"installed", "1.0"}, {"bundled", "1.7.7"}});
        // The missing-member case removes busy from the live document rather than inserting any
        // value.
        if (busy.isUndefined()) status.remove("busy");
        else status.insert("busy", busy);
        f.show(status);
        QCOMPARE(f.control<QPushButton>("Change")->isEnabled(), enabled);
        QCOMPARE(f.control<QPushButton>("Update")->isEnabled(), enabled);
        QCOMPARE(f.control<QPushButton>("Upload now")->isEnabled(), enabled);
        for (const char* box : {"Pause", "Update automatically", "Start at login"}) {
            QCOMPARE(f.control<QCheckBox>(box)->isEnabled(), enabled);
        }
        QCOMPARE(f.control<QPushButton>("Remove from this computer")->isEnabled(), enabled);
        // Your records and the tray's Pause stay enabled whatever busy says.
        QVERIFY(f.control<QPushButton>("Your records")->isEnabled());
        QCOMPARE(f.trayEntry("Upload now")->isEnabled(), enabled);
        QVERIFY(f.trayEntry("Pause")->isEnabled());

        // Asking the question: the confirming button follows the rule, "Keep" never does.
        f.control<QPushButton>("Remove from this computer")->setEnabled(true);
        f.control<QPushButton>("Remove from this computer")->click();
        QVERIFY(f.control<QPushButton>("Keep")->isEnabled());
        QCOMPARE(f.control<QPushButton>("Remove from this computer")->isEnabled(), enabled);
    }

    void check_boxes_send_one_member() {
        Fixture f;
        f.show(live());
        QVERIFY(!f.control<QCheckBox>("Pause")->isChecked());
        QVERIFY(f.control<QCheckBox>("Update automatically")->isChecked());
        QVERIFY(!f.control<QCheckBox>("Start at login")->isChecked());
        // Building the rows sent nothing.
        QTest::qWait(50);
        QCOMPARE(f.commands().size(), 0);

        // Each box sends only the member it controls, carrying the box's new value.
        f.control<QCheckBox>("Pause")->click();
        f.control<QCheckBox>("Update automatically")->click();
        f.control<QCheckBox>("Start at login")->click();
        QTRY_COMPARE(f.commands().size(), 3);
        QStringList bodies;
        for (const Request& r : f.commands()) {
            QCOMPARE(r.path, "/v1/settings");
            bodies << r.body;
        }
        // The three bodies are compared sorted, so the check does not depend on the order the
        // server received them.
        bodies.sort();
        QCOMPARE(bodies, (QStringList{R"({"autoUpdate":false})", R"({"paused":true})", R"({"startAtLogin":true})"}));
        // The box keeps the user's state until the next document.
        QVERIFY(f.control<QCheckBox>("Pause")->isChecked());

        // Upload now posts an empty object to /v1/send, the fourth command.
        f.control<QPushButton>("Upload now")->click();
        QTRY_COMPARE(f.commands().size(), 4);
        QCOMPARE(f.commands()[3].path, "/v1/send");
        QCOMPARE(f.commands()[3].body, "{}");
    }

    void history_lines() {
        Fixture f;
        f.show(live());
        // Without sends there is neither a heading nor a history area.
        QVERIFY(!f.window.findChild<QScrollArea*>("history"));
        QVERIFY(!f.window.findChild<QLabel*>("heading"));

        // Four sends 60000 ms apart: the sizes cover bytes, kB and MB, the results three known
        // names and one unknown.
        f.show(with(live(), "sends", QJsonDocument::fromJson(R"([
            {"at":1700000000000,"bytes":999,"result":"accepted"},
            {"at":1700000060000,"bytes":1500,"result":"duplicate"},
            {"at":1700000120000,"bytes":2500000,"result":"failed"},
            {"at":1700000180000,"bytes":10,"result":"Odd"}])").array()));
        QLabel* heading = f.window.findChild<QLabel*>("heading");
        QVERIFY(heading);
        QCOMPARE(heading->text(), "Upload history");
        auto* scroll = f.window.findChild<QScrollArea*>("history");
        QVERIFY(scroll);
        // At least three lines high; it grows with the window (see below).
        QVERIFY(scroll->minimumHeight() >= 3 * scroll->fontMetrics().height());
        auto* grid = qobject_cast<QGridLayout*>(scroll->widget()->layout());
        // One grid line per send in the document's order, with date, size and result in columns 0
        // to 2.
        QCOMPARE(grid->rowCount(), 4);
        // Sizes step by 1000, so 1500 bytes is 1.5 kB and 2500000 is 2.5 MB; an unknown result is
        // shown as sent, and the result property keeps the raw value for styling.
        struct Line {
            QString date, size, result, property;
        } expected[] = {
            {"11/14/23 10:13 PM", "999 bytes", "Accepted", "accepted"},
            {"11/14/23 10:14 PM", "1.5 kB", "Already uploaded", "duplicate"},
            {"11/14/23 10:15 PM", "2.5 MB", "Failed", "failed"},
            {"11/14/23 10:16 PM", "10 bytes", "Odd", "Odd"},
        };
        for (int r = 0; r < 4; ++r) {
            QCOMPARE(text(grid->itemAtPosition(r, 0)), expected[r].date);
            QCOMPARE(text(grid->itemAtPosition(r, 1)), expected[r].size);
            QCOMPARE(text(grid->itemAtPosition(r, 2)), expected[r].result);
            QCOMPARE(grid->itemAtPosition(r, 2)->widget()->property("result").toString(), expected[r].property);
            // Sizes are right-aligned in their column.
            QVERIFY(grid->itemAtPosition(r, 1)->alignment() & Qt::AlignRight);
        }
        // The stylesheet colours each result.
        qApp->setStyleSheet(R"(QLabel[result="accepted"] { color: #40c040; } QLabel[result="failed"] { color: #ff4040; })");
        // render() rebuilds the history, so the grid is looked up again and each label polished so
        // the stylesheet's colour reaches its palette.
        f.window.render();
        grid = qobject_cast<QGridLayout*>(f.window.findChild<QScrollArea*>("history")->widget()->layout());
        grid->itemAtPosition(0, 2)->widget()->ensurePolished();
        grid->itemAtPosition(2, 2)->widget()->ensurePolished();
        QCOMPARE(grid->itemAtPosition(0, 2)->widget()->palette().color(QPalette::WindowText), QColor("#40c040"));
        QCOMPARE(grid->itemAtPosition(2, 2)->widget()->palette().color(QPalette::WindowText), QColor("#ff4040"));
        // The stylesheet is application-wide; clearing it keeps later tests in this process
        // uncoloured.
        qApp->setStyleSheet("");
    }

    void removal_keep() {
        Fixture f;
        f.show(live());
        QPushButton* remove = f.control<QPushButton>("Remove from this computer");
        // The Remove button starts as a quiet button; once the question is asked, the same text
        // belongs to the confirming button, whose kind is empty.
        QCOMPARE(remove->property("kind").toString(), "quiet");
        remove->click();
        QLabel* question = f.control<QLabel>("Remove Quillmere from this computer?");
        QVERIFY(question);
        QCOMPARE(f.control<QPushButton>("Remove from this computer")->property("kind").toString(), "");

        // The question survives a new document and a spell without the uploader.
        f.show(live());
        QVERIFY(f.control<QLabel>("Remove Quillmere from this computer?"));
        // Keep removes the question and its buttons without sending anything.
        f.control<QPushButton>("Keep")->click();
        QVERIFY(!f.control<QLabel>("Remove Quillmere from this computer?"));
        QVERIFY(!f.control<QPushButton>("Keep"));
        QCOMPARE(f.commands().size(), 0);
    }

    void removal_quits_after_the_answer_data() {
        QTest::addColumn<int>("answer");
        // 202 is the accepted answer; any other, here 500, counts as a refusal.
        QTest::newRow("accepted") << 202;
        QTest::newRow("refused") << 500;
    }
    void removal_quits_after_the_answer() {
        QFETCH(int, answer);
        Fixture f;
        // server.answer is the status code the fixture's server replies to commands with.
        f.server.answer = answer;
        f.show(live());
        // The first click asks the question, the second confirms it.
        f.control<QPushButton>("Remove from this computer")->click();
        f.control<QPushButton>("Remove from this computer")->click();
        // Either answer leads to a Quit button; only a refusal changes the first row to the
        // failure text.
        QTRY_VERIFY(f.control<QPushButton>("Quit Quillmere"));
        if (answer != 202) {
            QCOMPARE(f.row("Quillmere").value, "Quillmere could not remove the background service.");
            QCOMPARE(f.row("Quillmere").mark, "notready");
        }
        // runUntilQuit returns the application's exit code after running the action; quitting
        // after a refused removal still exits with 0.
        int code = runUntilQuit([&] { f.control<QPushButton>("Quit Quillmere")->click(); });
        QCOMPARE(code, 0);
        // The two clicks together sent exactly one command.
        QCOMPARE(f.commands().size(), 1);
        QCOMPARE(f.commands()[0].path, "/v1/uninstall");
    }

    void error_line() {
        Fixture f;
        // A 403 answer makes the command fail, which shows the error line.
        f.server.answer = 403;
        f.show(live());
        auto* error = f.window.findChild<QLabel*>("error");
        QVERIFY(error->isHidden());
        f.control<QPushButton>("Upload now")->click();
        QTRY_VERIFY(!error->isHidden());
        QCOMPARE(error->text(), "Quillmere could not do that.");
        // It stays across renders, and a tray entry leaves it too.
        f.show(live());
        QVERIFY(!error->isHidden());
        // A tray entry sends its command without hiding the line; the second command is the one it
        // sent.
        f.trayEntry("Upload now")->trigger();
        QTRY_COMPARE(f.commands().size(), 2);
        QVERIFY(!error->isHidden());
        // Busy (409) is no refusal; a window button hides the line first.
        f.server.answer = 409;
        f.control<QPushButton>("Upload now")->click();
        QVERIFY(error->isHidden());
        // The line is hidden before the 409 reply arrives; waiting for the third command confirms
        // it was sent.
        QTRY_COMPARE(f.commands().size(), 3);
        // Its answer handled: no command's reply is left.
        auto* network = f.window.findChild<QNetworkAccessManager*>();
        QVERIFY(network != nullptr);
        // Waiting until no POST reply remains under the network manager means the 409 answer was
        // processed, so the check below shows it did not bring the line back.
        QTRY_VERIFY(std::ranges::none_of(network->findChildren<QNetworkReply*>(), [](QNetworkReply* reply) {
            return reply->operation() == QNetworkAccessManager::PostOperation;
        }));
        QVERIFY(error->isHidden());
    }

    void tray_follows_the_status() {
        Fixture f;
        auto* tray = f.window.findChild<QSystemTrayIcon*>();
        QStringList entries;
        // Separators have no text, so they are recorded as a dash.
        for (QAction* action : f.window.findChild<QMenu*>()->actions()) {
            entries << (action->isSeparator() ? "-" : action->text());
        }
        QCOMPARE(entries,
                 (QStringList{"Open", "Upload now", "Pause", "Your records", "About Quillmere", "-", "Quit Quillmere"}));
        // The coloured picture: the black template is for the macOS menu bar only.
        QVERIFY(!tray->icon().isMask());
        QVERIFY(!tray->icon().isNull());

        // Before any document only Open is useful; Upload now and Pause are disabled, and Pause is
        // unchecked.
        QCOMPARE(tray->toolTip(), "Quillmere: Not running on this computer");
        QVERIFY(!f.trayEntry("Upload now")->isEnabled());
        QVERIFY(!f.trayEntry("Pause")->isEnabled());
        QVERIFY(!f.trayEntry("Pause")->isChecked());
        QVERIFY(f.trayEntry("Open")->isEnabled());

        // The tooltip repeats the Upload row's value; while busy, Upload now is disabled but Pause
        // stays available.
        f.show(with(live(), "busy", "pass"));
        QCOMPARE(tray->toolTip(), "Quillmere: Uploaded 11/14/23 10:14 PM");
        QVERIFY(!f.trayEntry("Upload now")->isEnabled());
        QVERIFY(f.trayEntry("Pause")->isEnabled());

        f.show(live());
        QVERIFY(f.trayEntry("Upload now")->isEnabled());
        // Triggering Pause checks the entry at once and posts only the paused member.
        f.trayEntry("Pause")->trigger();
        QVERIFY(f.trayEntry("Pause")->isChecked());
        QTRY_COMPARE(f.commands().size(), 1);
        QCOMPARE(f.commands()[0].path, "/v1/settings");
        QCOMPARE(f.commands()[0].body, R"({"paused":true})");
        // A document with paused true agrees with the entry, which stays checked.
        f.show(with(live(), "paused", true));
        QVERIFY(f.trayEntry("Pause")->isChecked());

        // The uploader goes away: back to the two-line tooltip, entries off.
        f.server.endStream();
        QTRY_COMPARE(tray->toolTip(), "Quillmere: Not running on this computer");
        QVERIFY(!f.trayEntry("Pause")->isChecked());
        QVERIFY(!f.trayEntry("Pause")->isEnabled());
    }

    void tray_open_and_close() {
        Fixture f;
        // The window starts hidden; Open shows it and closing hides it again.
        QVERIFY(!f.window.isVisible());
        f.trayEntry("Open")->trigger();
        QVERIFY(f.window.isVisible());
        f.window.close();
        QVERIFY(!f.window.isVisible());
        // A context activation leaves the window hidden; a single click or a double click shows
        // it.
        emit f.window.findChild<QSystemTrayIcon*>()->activated(QSystemTrayIcon::Context);
        QVERIFY(!f.window.isVisible());
        emit f.window.findChild<QSystemTrayIcon*>()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(f.window.isVisible());
        f.window.hide();
        emit f.window.findChild<QSystemTrayIcon*>()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(f.window.isVisible());

        // Quit ends the application with exit code 0.
        QCOMPARE(runUntilQuit([&] { f.trayEntry("Quit Quillmere")->trigger(); }), 0);
    }

    // It opens 640 wide and as high as its content, follows the content
    // until the player resizes it, and never gets smaller than the content
    // needs at its narrowest; the history list takes the extra height.
    void resizes_with_a_minimum() {
        Fixture f;
        // present() shows the window so its geometry can be measured.
        f.window.present();
        f.show(live());
        QTRY_COMPARE(f.window.width(), 640);
        int shortHeight = f.window.height();
        // The opening height is exactly the height the content needs at 640 wide.
        QCOMPARE(shortHeight, f.window.heightForWidth(640));
        // Different minimum and maximum sizes mean the player can resize it.
        QVERIFY(f.window.minimumSize() != f.window.maximumSize());

        QJsonArray sends;
        // Thirty sends, 1 ms apart, make a list longer than the history area shows.
        for (int i = 0; i < 30; ++i) sends << QJsonObject{{"at", qint64(1700000000000) + i}, {"bytes", 194}, {"result", "accepted"}};
        f.show(with(live(), "sends", sends));
        auto* history = f.window.findChild<QScrollArea*>("history");
        QTRY_VERIFY(f.window.height() > shortHeight);
        // With the list present the window grows to fit, and the history area settles at 170
        // pixels.
        QCOMPARE(history->height(), 170);
        QSize opened = f.window.size();

        // Larger: the history list grows by what the window grew.
        f.window.resize(900, opened.height() + 200);
        // Adding 200 to the height takes the history from 170 to 370, and its width follows the
        // 900-wide window.
        QTRY_COMPARE(history->height(), 370);
        QVERIFY(history->width() > 700);
        // A short list keeps its lines together at the top.
        f.show(with(live(), "sends", QJsonArray{sends[0], sends[1]}));
        auto* lines = qobject_cast<QGridLayout*>(f.window.findChild<QScrollArea*>("history")->widget()->layout());
        // Waits until the layout has placed the second line before measuring.
        QTRY_VERIFY(lines->cellRect(1, 0).isValid());
        // Two lines start less than two text heights apart, so the spare height is not spread
        // between them.
        QVERIFY(lines->cellRect(1, 0).top() - lines->cellRect(0, 0).top() < 2 * f.window.fontMetrics().height());
        // A new document keeps the player's size.
        f.show(with(live(), "sends", sends));
        // A short wait gives the rebuild time to resize; the size must still be the player's.
        QTest::qWait(20);
        QCOMPARE(f.window.size(), QSize(900, opened.height() + 200));
        // The rebuild replaced the history area, so it is looked up again.
        history = f.window.findChild<QScrollArea*>("history");
        QTRY_COMPARE(history->height(), 370);

        // Smaller than allowed: held at the minimum, where every row still has its height.
        f.window.resize(100, 100);
        QTRY_COMPARE(f.window.size(), f.window.minimumSize());
        // The minimum is at least 560 wide, and the history keeps at least three lines.
        QVERIFY(f.window.width() >= 560);
        QVERIFY(history->height() >= 3 * history->fontMetrics().height());
        for (QLabel* value : f.window.findChildren<QLabel*>("value")) {
            // Hidden labels are skipped; each visible value must be tall enough for its text
            // wrapped at its width.
            if (value->isHidden()) continue;
            QVERIFY2(value->height() >= value->heightForWidth(value->width()), qPrintable(value->text()));
        }

        // Longer content raises the minimum; the window follows it.
        QJsonObject longer = with(live(), "sends", sends);
        // A folder path of twelve repeated phrases wraps onto more lines, so the content needs
        // more height.
        longer.insert("folder", QJsonObject{{"root", QString("/games/") + QString("very long folder name ").repeated(12)},
                                            {"error", QJsonValue()},
                                            {"unknown", QJsonValue()}});
        QSize before = f.window.minimumSize();
        f.show(longer);
        // The earlier history pointer is not used after this render.
        history = nullptr;
        QTRY_VERIFY(f.window.minimumHeight() > before.height());
        // Once the minimum rises, the window's height is at least the new minimum.
        QTRY_VERIFY(f.window.height() >= f.window.minimumHeight());
    }

    // The question says what stays; after the answer the window says what
    // was done, then the app quits by itself or at once from its button.
    void removal_confirms() {
        Fixture f;
        f.window.present();
        f.show(live());
        // The first click asks; the question's text says what stays behind.
        f.control<QPushButton>("Remove from this computer")->click();
        QTRY_VERIFY(f.control<QLabel>(
            "The background service stops and no longer starts at login. The Quillmere addon in the game, the account "
            "key and the log stay on this computer."));
        // The second click confirms, then the test waits for the window to report the removal.
        f.control<QPushButton>("Remove from this computer")->click();
        QTRY_COMPARE(f.row("Quillmere").value,
                     "Quillmere was removed from this computer. The addon, the account key and the log stay in place.");
        // A completed removal is marked ready and the window stays open.
        QCOMPARE(f.row("Quillmere").mark, "ready");
        QVERIFY(f.window.isVisible());
        // The uploader is gone; the confirmation stays until the app quits.
        f.server.endStream();
        QTest::qWait(100);
        QCOMPARE(f.rows().size(), 1);
        // An empty action: the app quits on its own with exit code 0.
        QCOMPARE(runUntilQuit([] {}), 0);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"

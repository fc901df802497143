// A window fed by a real local HTTP server that plays the uploader: the
// test streams status documents and reads back rows, controls and commands.
#pragma once

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGridLayout>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "stream_server.h"
#include "window/window.h"

// Not for moc: it follows includes and miscounts braces in raw strings.
#ifndef Q_MOC_RUN
namespace quillmere {
namespace testing {

// One labelled row of the window's grid as rows() reads it back: detail comes from the detail row
// that follows it, and the button fields stay empty and false when the row has no widget in column
// 3.
struct Row {
    QString label, value, mark, button, detail;
    bool buttonEnabled = false;
    QString kind;
};

inline QJsonObject parse(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

// A linked, idle uploader with a ready game folder and a current addon.
inline QJsonObject live() {
    // show() overwrites version, so the version given here only appears when this status is sent
    // some other way.
    return parse(R"({"app":"quillmere","api":1,"version":"1.7.7","platform":"linux","computer":"Ana's desk",
        "key":"4f2a","paused":false,"autoUpdate":true,"startAtLogin":false,
        "folder":{"root":"/games/wow","error":null,"unknown":null},
        "addon":{"bundled":"1.7.7","installed":"1.7.7"},
        "saves":[{"writtenAt":1700000000000,"sentAt":1700000060000,"state":"sent"}],
        "sends":[],"busy":null,"update":null})");
}

// The status is taken by value, so the caller's object is left as it was; an existing member is
// replaced.
inline QJsonObject with(QJsonObject status, const char* member, const QJsonValue& value) {
    status.insert(member, value);
    return status;
}

// A member already in status is replaced whole, nested objects included, and members not named
// stay as they were.
inline QJsonObject withAll(QJsonObject status, const QJsonObject& members) {
    for (auto it = members.begin(); it != members.end(); ++it) status.insert(it.key(), it.value());
    return status;
}

// Gives empty text for a null item, an item without a widget, or a widget that is neither a label
// nor a button.
inline QString text(QLayoutItem* item) {
    if (!item || !item->widget()) return {};
    if (auto* label = qobject_cast<QLabel*>(item->widget())) return label->text();
    if (auto* button = qobject_cast<QPushButton*>(item->widget())) return button->text();
    return {};
}

class Fixture {
public:
    // The members are declared server, state, window, so the server address and the state path
    // exist before the window is built from them.
    explicit Fixture(const QString& program = "/nowhere/orvane-vellik")
        : window(Launch{server.address(), state.path(), "https://o.example", program}) {
        QFile token(state.filePath("control-token"));
        token.open(QIODevice::WriteOnly);
        // The file is closed, and the line written out, when token leaves scope at the end of the
        // constructor.
        token.write("t0k\n");
    }

    // Streams status (tagged with a fresh version) and waits until it shows.
    void show(QJsonObject status) {
        // A fresh version 1.7.N for each show lets the wait below tell this document from the one
        // before it, even when nothing else differs; row 0's value is taken to show the version.
        QString version = QString("1.7.%1").arg(++sent);
        status.insert("version", version);
        // The wait happens only before the first show, once the stream exists.
        if (!server.stream) QTRY_VERIFY(server.stream);
        server.send(event(status));
        QTRY_COMPARE(rows().value(0).value, version);
        // One more pass of the event loop, so updates queued behind the version row take effect
        // before the test reads the window.
        QTest::qWait(0);
    }

    QGridLayout* grid() { return window.findChild<QGridLayout*>("rows"); }

    QList<Row> rows() {
        QList<Row> found;
        QGridLayout* g = grid();
        if (!g) return found;
        // The grid's columns are mark, label, value and an optional button; a row marked "detail"
        // attaches to the labelled row above it, and a detail with no row above it is dropped.
        for (int r = 0; r < g->rowCount(); ++r) {
            QLayoutItem* label = g->itemAtPosition(r, 1);
            QLayoutItem* value = g->itemAtPosition(r, 2);
            if (label && label->widget()->objectName() == "label") {
                Row row;
                row.label = text(label);
                row.value = text(value);
                row.mark = g->itemAtPosition(r, 0)->widget()->property("mark").toString();
                if (QLayoutItem* action = g->itemAtPosition(r, 3)) {
                    // Column 3 is taken to hold a QPushButton.
                    auto* button = qobject_cast<QPushButton*>(action->widget());
                    row.button = button->text();
                    row.buttonEnabled = button->isEnabled();
                    row.kind = button->property("kind").toString();
                }
                found << row;
            } else if (value && value->widget()->objectName() == "detail" && !found.isEmpty()) {
                found.last().detail = text(value);
            }
        }
        return found;
    }

    Row row(const QString& label) {
        for (const Row& r : rows()) {
            if (r.label == label) return r;
        }
        return {};
    }

    // The live controls below the rows, by text.
    template <class T>
    T* control(const QString& text) {
        // Hidden widgets are skipped, so a control with the same text that is not shown never
        // matches; the first match is returned, and null when there is none.
        for (T* widget : window.findChildren<T*>()) {
            if (!widget->isHidden() && widget->text() == text) return widget;
        }
        return nullptr;
    }

    QList<Request> commands() {
        QList<Request> found;
        for (const Request& r : server.requests) {
            // Only POSTs are commands; the stream's GET requests are left out.
            if (r.method == "POST") found << r;
        }
        return found;
    }

    QAction* trayEntry(const QString& text) {
        // The first QMenu under the window is taken as the tray menu; null is returned when no
        // entry has this text.
        for (QAction* action : window.findChild<QMenu*>()->actions()) {
            if (action->text() == text) return action;
        }
        return nullptr;
    }

    Server server;
    QTemporaryDir state;
    Window window;
    // Counts the calls to show, and it is what numbers each version.
    int sent = 0;
};

// Runs the application's event loop until something quits it; 99 if
// nothing did within the time.
inline int runUntilQuit(const std::function<void()>& action) {
    QTimer limit;
    limit.setSingleShot(true);
    // After 10 s the loop is ended with 99, so a test that never quits still returns.
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    limit.start(10000);
    // Queued with zero delay, the action runs inside exec, so anything it does to quit finds the
    // loop already running.
    QTimer::singleShot(0, action);
    return QApplication::exec();
}


}  // namespace testing
}  // namespace quillmere
#endif

// The live state: six status rows, the settings row, the upload history and
// the removal row.
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QNetworkReply>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "window/status.h"
#include "window/window.h"

namespace quillmere {

namespace {

// The state of a save that stands in the way of uploading.
QString stateLabel(const QString& state) {
    if (state == "failed") return "Upload failed";
    if (state == "unlinked") return "Not linked";
    if (state == "refused") return "Refused";
    if (state == "invalid") return "Cannot be read";
    return {};
}

// The result of one send; unknown results show themselves.
QString resultLabel(const QString& result) {
    if (result == "accepted") return "Accepted";
    if (result == "duplicate") return "Already uploaded";
    if (result == "failed") return "Failed";
    return result;
}

bool isNull(const QJsonValue& value) {
    return value.isNull() || value.isUndefined();
}

// Why a save did not go, by the uploader's reason code; the uploader's own
// detail fills in what only the site or the file can tell.
QString reasonText(const Text& texts, const QString& code, const QString& detail) {
    if (code == "network") return texts("The site could not be reached.");
    if (code == "server") return texts("The site had a problem ({reason}).", {{"reason", detail}});
    if (code == "busy") return texts("The site asked Quillmere to wait.");
    if (code == "rejected") return texts("The site did not take this save: {reason}", {{"reason", detail}});
    if (code == "refused") return texts("The site refuses records from this Ambrel account.");
    if (code == "unreadable") return texts("The save file could not be read: {reason}", {{"reason", detail}});
    if (code == "invalid") return texts("The save file is not valid: {reason}", {{"reason", detail}});
    return {};
}

// The lines under the upload row: the reason of the save that stands in the
// way and its next attempt, and a state folder that cannot be written.
QString uploadDetail(const Text& texts, const QJsonObject& problem, bool unwritable) {
    QStringList lines;
    QString reason = reasonText(texts, problem.value("reasonCode").toString(), problem.value("reason").toString());
    qint64 retryAt = wholeNumber(problem.value("retryAt"));
    if (!reason.isEmpty() && retryAt > 0) {
        lines << reason + " " + texts("Next try {date}.", {{"date", texts.date(retryAt)}});
    } else if (!reason.isEmpty()) {
        lines << reason;
    }
    if (unwritable) lines << texts("Quillmere cannot write its own files. It remembers what it sent only until it stops.");
    return lines.join("\n");
}

}  // namespace

void Window::renderLive(const QJsonObject& status) {
    bool enabled = idle(status);
    programStep(status);

    bool linking = status.value("busy").toString() == "link";
    step(texts_("Linked as"), status.value("computer").toString(), "ready",
         button(linking ? texts_("Linking…") : texts_("Link again"), [this] { confirmRelink(); }, enabled && !linking,
                "secondary"));

    QJsonObject folder = status.value("folder").toObject();
    bool folderReady = folder.value("root").isString() && isNull(folder.value("error"));
    QStringList versions;
    for (const QJsonValue& unknown : folder.value("unknown").toArray()) {
        versions << unknown.toObject().value("version").toString();
    }
    QString folderValue = folderReady ? folder.value("root").toString()
                          : versions.isEmpty()
                              ? texts_("Choose the World of Warcraft folder.")
                              : texts_("Quillmere does not read World of Warcraft {version} yet. It updates itself as "
                                       "soon as it can.",
                                       {{"version", texts_.locale().createSeparatedList(versions)}});
    step(texts_("Game folder"), folderValue, folderReady ? "ready" : "notready",
         button(texts_("Change"), [this] { vellik_.command("folder"); }, enabled, "secondary"),
         versions.isEmpty() ? folder.value("error").toString() : QString());

    QJsonObject addon = status.value("addon").toObject();
    QString installed = addon.value("installed").toString();
    bool addonBehind = behind(installed, addon.value("bundled").toString());
    QPushButton* addonButton = nullptr;
    if (folderReady && addonBehind) {
        addonButton = button(installed.isEmpty() ? texts_("Install") : texts_("Update"),
                             [this] { vellik_.command("addon"); }, enabled, "secondary");
    }
    step(texts_("AddOns"), installed.isEmpty() ? texts_("Missing") : installed,
         !addonBehind ? "ready" : installed.isEmpty() ? "notready" : "waiting", addonButton);

    const QJsonArray saves = status.value("saves").toArray();
    qint64 latestWritten = 0, latestSent = 0;
    QString lastUnsent, lastProblem;
    QJsonObject problem;
    for (const QJsonValue& value : saves) {
        QJsonObject save = value.toObject();
        latestWritten = qMax(latestWritten, wholeNumber(save.value("writtenAt")));
        latestSent = qMax(latestSent, wholeNumber(save.value("sentAt")));
        QString state = save.value("state").toString();
        if (state != "sent") lastUnsent = state;
        if (state != "sent" && state != "pending") {
            lastProblem = state;
            problem = save;
        }
    }
    if (latestWritten != 0) {
        step(texts_("Saved records"), texts_("Saved {date}", {{"date", texts_.date(latestWritten)}}), "ready");
    } else {
        step(texts_("Saved records"), texts_("Log out, or type /reload or /qmsave in game."), "waiting");
    }

    bool unwritable = status.value("stateError").isString();
    if (status.value("paused").toBool()) {
        step(texts_("Upload"), texts_("Paused"), "waiting", nullptr, uploadDetail(texts_, {}, unwritable));
    } else if (!lastProblem.isEmpty()) {
        QString label = stateLabel(lastProblem);
        step(texts_("Upload"), label.isEmpty() ? QString() : texts_(label), "notready", nullptr,
             uploadDetail(texts_, problem, unwritable));
    } else if (!lastUnsent.isEmpty() || saves.isEmpty()) {
        step(texts_("Upload"), texts_("Waiting to upload"), "waiting", nullptr, uploadDetail(texts_, {}, unwritable));
    } else {
        step(texts_("Upload"), texts_("Uploaded {date}", {{"date", texts_.date(latestSent)}}), "ready", nullptr,
             uploadDetail(texts_, {}, unwritable));
    }

    settings(status);
    history(status.value("sends").toArray());
    removal(!enabled);
}

void Window::settings(const QJsonObject& status) {
    bool enabled = idle(status);
    auto* row = new QHBoxLayout;
    row->setSpacing(22);
    row->addWidget(button(texts_("Upload now"), [this] { vellik_.command("send"); }, enabled));
    const std::pair<const char*, const char*> boxes[] = {
        {"Pause", "paused"}, {"Update automatically", "autoUpdate"}, {"Start at login", "startAtLogin"}};
    for (const auto& [text, member] : boxes) {
        // A build that leaves releases to the package manager has nothing to update by itself.
        if (QString(member) == "autoUpdate" && !status.value("canUpdate").toBool(true)) continue;
        auto* box = new QCheckBox(texts_(text));
        box->setChecked(status.value(member).toBool());
        box->setEnabled(enabled);
        box->setCursor(Qt::PointingHandCursor);
        // Connected only now, so that building the row sends nothing.
        QString name = member;
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) { vellik_.command("settings", {{name, on}}); });
        row->addWidget(box);
    }
    row->addStretch();
    body_->addLayout(row);
}

void Window::history(const QJsonArray& sends) {
    if (sends.isEmpty()) return;
    auto* heading = new QLabel(texts_("Upload history"));
    heading->setObjectName("heading");
    body_->addWidget(heading);

    auto* inner = new QWidget;
    auto* grid = new QGridLayout(inner);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setColumnStretch(0, 1);
    int row = 0;
    for (const QJsonValue& value : sends) {
        QJsonObject send = value.toObject();
        QString result = send.value("result").toString();
        auto* resultText = new QLabel(texts_(resultLabel(result)));
        resultText->setProperty("result", result);
        grid->addWidget(new QLabel(texts_.date(wholeNumber(send.value("at")))), row, 0, Qt::AlignLeft);
        grid->addWidget(new QLabel(texts_.size(wholeNumber(send.value("bytes")))), row, 1, Qt::AlignRight);
        grid->addWidget(resultText, row, 2, Qt::AlignRight);
        ++row;
    }
    auto* scroll = new QScrollArea;
    scroll->setObjectName("history");
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(170);
    body_->addWidget(scroll);
}

void Window::removal(bool busy) {
    auto* row = new QHBoxLayout;
    row->addWidget(button(texts_("Your records"), [this] { openRecords(); }, true, "secondary"));
    if (confirming_) {
        auto* question = new QLabel(texts_("Remove Quillmere from this computer?"));
        question->setWordWrap(true);
        question->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(question, 1);
        row->addWidget(button(
            texts_("Remove from this computer"),
            [this] {
                // The uploader unregisters itself; this app leaves once it has answered.
                QNetworkReply* reply = vellik_.command("uninstall");
                connect(reply, &QNetworkReply::finished, qApp, &QCoreApplication::quit);
            },
            !busy));
        row->addWidget(button(
            texts_("Keep"),
            [this] {
                confirming_ = false;
                render();
            },
            true, "secondary"));
    } else {
        row->addStretch();
        row->addWidget(button(
            texts_("Remove from this computer"),
            [this] {
                confirming_ = true;
                render();
            },
            !busy, "quiet"));
    }
    body_->addLayout(row);
}

void Window::openRecords() {
    QDesktopServices::openUrl(QUrl(launch_.origin + "/account/quillmere", QUrl::TolerantMode));
}

}  // namespace quillmere

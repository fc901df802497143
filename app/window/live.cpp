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
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "window/status.h"
#include "window/upload_state.h"
#include "window/window.h"

namespace quillmere {

namespace {

// The result of one send; unknown results show themselves.
QString resultLabel(const QString& result) {
    // Unknown results come back unchanged and still go through texts_ at the caller, so a new
    // result shows as its raw word.
    if (result == "accepted") return "Accepted";
    if (result == "duplicate") return "Already uploaded";
    if (result == "failed") return "Failed";
    return result;
}

// QJsonObject::value gives Undefined for a missing key, so an absent member and an explicit null
// both count as null here.
bool isNull(const QJsonValue& value) {
    return value.isNull() || value.isUndefined();
}

}  // namespace

void Window::renderLive(const QJsonObject& status) {
    // Most command buttons below take this, so they are disabled while the uploader reports a busy
    // task.
    bool enabled = idle(status);
    programStep(status);

    bool linking = status.value("busy").toString() == "link";
    step(texts_("Linked as"), status.value("computer").toString(), "ready",
         button(linking ? texts_("Linking…") : texts_("Link again"), [this] { confirmRelink(); }, enabled && !linking,
                "secondary"));

    QJsonObject folder = status.value("folder").toObject();
    // A root is not enough: a folder that also carries an error is not ready.
    bool folderReady = folder.value("root").isString() && isNull(folder.value("error"));
    QStringList versions;
    for (const QJsonValue& unknown : folder.value("unknown").toArray()) {
        versions << unknown.toObject().value("version").toString();
    }
    // The chosen root, a plea to choose one, or a notice naming unreadable game versions joined by
    // the locale's list separator.
    QString folderValue = folderReady ? folder.value("root").toString()
                          : versions.isEmpty()
                              ? texts_("Choose the World of Warcraft folder.")
                              : texts_("Quillmere does not read World of Warcraft {version} yet. It updates itself as "
                                       "soon as it can.",
                                       {{"version", texts_.locale().createSeparatedList(versions)}});
    // Never chosen (a service that runs before setup did) is a step still
    // to take, not a fault.
    bool unchosen = isNull(folder.value("root")) && versions.isEmpty();
    // The folder error goes in the detail only when no unknown version is listed, since the
    // version sentence already says why the folder is not usable.
    step(texts_("Game folder"), folderValue, folderReady ? "ready" : unchosen ? "waiting" : "notready",
         button(texts_("Change"), [this] { vellik_.command("folder"); }, enabled, "secondary"),
         versions.isEmpty() ? folder.value("error").toString() : QString());

    QJsonObject addon = status.value("addon").toObject();
    QString installed = addon.value("installed").toString();
    // behind() counts an empty installed version as behind, so a missing addon takes the install
    // path.
    bool addonBehind = behind(installed, addon.value("bundled").toString());
    QPushButton* addonButton = nullptr;
    // Installing needs a usable game folder, so without one no button is offered and the detail
    // below says what to do instead.
    if (folderReady && addonBehind) {
        addonButton = button(installed.isEmpty() ? texts_("Install") : texts_("Update"),
                             [this] { vellik_.command("addon"); }, enabled, "secondary");
    }
    // Why a missing addon may be missing, and what brings it.
    QString addonDetail;
    if (installed.isEmpty() && folderReady) {
        addonDetail = texts_("Setup has not put it in this game folder yet, or it was removed. Install puts it back.");
    } else if (installed.isEmpty() && unchosen) {
        addonDetail = texts_("The addon is installed when Quillmere knows the game folder. Choose it above.");
    }
    // stuck: no addon and a folder that is set but broken or of an unknown version, which the
    // player must settle in the folder row first.
    bool stuck = installed.isEmpty() && !folderReady && !unchosen;
    // Ready when current, notready when stuck, otherwise waiting for the button or the folder
    // choice.
    step(texts_("AddOns"), installed.isEmpty() ? texts_("Missing") : installed,
         !addonBehind ? "ready" : stuck ? "notready" : "waiting", addonButton, addonDetail);

    qint64 latestWritten = 0;
    for (const QJsonValue& value : status.value("saves").toArray()) {
        // The newest writtenAt over all saves; missing or fractional values read as 0, and all
        // zero falls back to the in-game hint.
        latestWritten = qMax(latestWritten, wholeNumber(value.toObject().value("writtenAt")));
    }
    if (latestWritten != 0) {
        step(texts_("Saved records"), texts_("Saved {date}", {{"date", texts_.date(latestWritten)}}), "ready");
    } else {
        step(texts_("Saved records"), texts_("Log out, or type /reload or /qmsave in game."), "waiting");
    }

    UploadState upload = uploadState(texts_, status);
    step(texts_("Upload"), upload.value, upload.mark, nullptr, upload.detail);
    // The uploader's own words stay at hand behind the translated reason.
    if (!upload.reason.isEmpty() && !upload.said.isEmpty()) {
        // A set reason makes the detail non-empty, so step() put a detail line under the value;
        // nextRow_ - 1, column 2 is that line, which gets the uploader's words as tooltip.
        if (QLayoutItem* item = grid_->itemAtPosition(nextRow_ - 1, 2)) item->widget()->setToolTip(upload.said);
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
    // Each pair is the visible text and the status member the box reads and writes.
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
        // Each toggle sends only its own member; the box's shown state then comes back with the
        // next status, since the window re-renders on each change.
        connect(box, &QCheckBox::toggled, this, [this, name](bool on) { vellik_.command("settings", {{name, on}}); });
        row->addWidget(box);
    }
    row->addStretch();
    body_->addLayout(row);
}

void Window::history(const QJsonArray& sends) {
    // No sends means no heading and no list, so history_ stays null for fit().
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
    // The lines stay together at the top when the list is taller than they are.
    grid->setAlignment(Qt::AlignTop);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("history");
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Three lines at least; fit() lets it grow with the window.
    scroll->setMinimumHeight(qMin(inner->sizeHint().height(), 3 * scroll->fontMetrics().height() + 24));
    // fit() reads and resets this list's maximum height while sizing the window.
    history_ = scroll;
    body_->addWidget(scroll, 1);
}

void Window::removal(bool busy) {
    auto* row = new QHBoxLayout;
    row->addWidget(button(texts_("Your records"), [this] { openRecords(); }, true, "secondary"));
    // Removal takes two clicks: the first only sets confirming_ and re-renders to ask.
    if (confirming_) {
        auto* question = new QLabel(texts_("Remove Quillmere from this computer?"));
        question->setWordWrap(true);
        question->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(question, 1);
        row->addWidget(button(
            texts_("Remove from this computer"),
            [this] {
                // The uploader unregisters itself; this app says so once it has
                // answered, and leaves.
                QNetworkReply* reply = vellik_.command("uninstall");
                connect(reply, &QNetworkReply::finished, this, [this, reply] {
                    // A non-zero removed_ makes render() show renderRemoved() in place of every
                    // other state: 1 for success, -1 for failure.
                    removed_ = reply->error() == QNetworkReply::NoError ? 1 : -1;
                    render();
                    // The window is brought forward so the outcome is seen even when it was hidden
                    // to the tray.
                    present();
                    // The app quits on its own six seconds later; the Quit button in the result
                    // row ends it sooner.
                    QTimer::singleShot(6000, this, [] { QCoreApplication::quit(); });
                });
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
    if (confirming_) {
        auto* stays = new QLabel(texts_("The background service stops and no longer starts at login. The Quillmere "
                                        "addon in the game, the account key and the log stay on this computer."));
        stays->setObjectName("note");
        stays->setWordWrap(true);
        stays->setAlignment(Qt::AlignRight);
        body_->addWidget(stays);
    }
}

void Window::renderRemoved(bool removed) {
    QString said = removed ? texts_("Quillmere was removed from this computer. The addon, the account key and the log "
                                    "stay in place.")
                           : texts_("Quillmere could not remove the background service.");
    step(texts_("Quillmere"), said, removed ? "ready" : "notready",
         button(texts_("Quit Quillmere"), [] { QCoreApplication::quit(); }, true));
}

void Window::openRecords() {
    QDesktopServices::openUrl(QUrl(launch_.origin + "/account/quillmere", QUrl::TolerantMode));
}

}  // namespace quillmere

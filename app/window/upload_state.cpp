/*
 * Reduces the status document's saves to one upload row: uploadState() scans every save,
 * remembering the newest sent time and the last unsent and last problem save in array order, then
 * picks paused, problem, waiting or uploaded in that order of priority. reasonText() and
 * keyRejected() read the problem's reason code, and the tray reuses the same result for its
 * picture and notices.
 */
#include "window/upload_state.h"

#include <QJsonArray>
#include <QStringList>

#include "window/status.h"

namespace quillmere {

namespace {

// The state of a save that stands in the way of uploading.
QString stateLabel(const QString& state) {
    if (state == "failed") return "Upload failed";
    if (state == "unlinked") return "Not linked";
    if (state == "refused") return "Refused";
    if (state == "invalid") return "Cannot be read";
    // An unknown state leaves the row's value empty.
    return {};
}

// The lines under the upload row: the reason of the save that stands in the
// way and its next attempt, and a state folder that cannot be written.
QString uploadDetail(const Text& texts, const QString& reason, qint64 retryAt, bool unwritable) {
    QStringList lines;
    // A retry time of 0, absent or unreadable, drops the next-try sentence.
    if (!reason.isEmpty() && retryAt > 0) {
        lines << reason + " " + texts("Next try {date}.", {{"date", texts.date(retryAt)}});
    } else if (!reason.isEmpty()) {
        lines << reason;
    }
    if (unwritable) lines << texts("Quillmere cannot write its own files. It remembers what it sent only until it stops.");
    return lines.join("\n");
}

}  // namespace

QString reasonText(const Text& texts, const QString& code, const QString& detail) {
    // The uploader's detail is inserted only for codes whose sentence has a slot for it.
    if (code == "network") return texts("The site could not be reached.");
    if (code == "server") return texts("The site had a problem ({reason}).", {{"reason", detail}});
    if (code == "busy") return texts("The site asked Quillmere to wait.");
    if (code == "rejected") return texts("The site did not take this save: {reason}", {{"reason", detail}});
    if (code == "key") return texts("The site no longer accepts this computer's key: link it again.");
    if (code == "refused") return texts("The site refuses records from this Ambrel account.");
    if (code == "unreadable") return texts("The save file could not be read: {reason}", {{"reason", detail}});
    if (code == "invalid") return texts("The save file is not valid: {reason}", {{"reason", detail}});
    return {};
}

bool keyRejected(const QJsonObject& status) {
    for (const QJsonValue& value : status.value("saves").toArray()) {
        if (value.toObject().value("reasonCode").toString() == "key") return true;
    }
    return false;
}

UploadState uploadState(const Text& texts, const QJsonObject& status) {
    const QJsonArray saves = status.value("saves").toArray();
    qint64 latestSent = 0;
    QString lastUnsent, lastProblem;
    QJsonObject problem;
    for (const QJsonValue& value : saves) {
        QJsonObject save = value.toObject();
        latestSent = qMax(latestSent, wholeNumber(save.value("sentAt")));
        QString state = save.value("state").toString();
        // pending is unsent but not a problem; a later save in the array overrides an earlier one.
        if (state != "sent") lastUnsent = state;
        if (state != "sent" && state != "pending") {
            lastProblem = state;
            problem = save;
        }
    }
    bool unwritable = status.value("stateError").isString();
    UploadState shown;
    if (status.value("paused").toBool()) {
        shown.value = texts("Paused");
        shown.mark = "waiting";
    } else if (!lastProblem.isEmpty()) {
        QString label = stateLabel(lastProblem);
        shown.value = label.isEmpty() ? QString() : texts(label);
        shown.mark = "notready";
        shown.code = lastProblem;
        shown.said = problem.value("reason").toString();
        shown.reason = reasonText(texts, problem.value("reasonCode").toString(), shown.said);
    } else if (!lastUnsent.isEmpty() || saves.isEmpty()) {
        shown.value = texts("Waiting to upload");
        shown.mark = "waiting";
    } else {
        shown.value = texts("Uploaded {date}", {{"date", texts.date(latestSent)}});
        shown.mark = "ready";
    }
    // With no problem save, problem is an empty object and retryAt reads as 0. Example: saves
    // sent, failed with code network and a retryAt, then pending give Upload failed, notready, the
    // unreachable-site reason and a next-try line.
    shown.detail = uploadDetail(texts, shown.reason, wholeNumber(problem.value("retryAt")), unwritable);
    return shown;
}

}  // namespace quillmere

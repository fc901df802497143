/*
 * Turns the status document into the tray's picture, one-line tooltip and the conditions worth a
 * notice, and picks notices for conditions that newly appear. updateTray() in the window passes
 * its stored conditions into notices() as before and then stores the current ones, so each
 * condition notifies once until it clears.
 */
#include "window/tray_state.h"

#include "window/upload_state.h"

namespace quillmere {

namespace {

// The uploader's own words after the translated sentence, when it has any
// that the sentence does not already show.
QString withDetail(const QString& sentence, const QString& detail) {
    // A sentence such as the server one already embeds the detail, so it is not repeated in
    // brackets.
    if (detail.isEmpty() || sentence.contains(detail)) return sentence;
    return sentence + " (" + detail + ")";
}

}  // namespace

TrayState trayState(const Text& texts, const QJsonObject& status) {
    auto line = [&texts](const QString& state) {
        QString text = texts("Quillmere: {state}", {{"state", state}});
        // Translations may span lines; the tooltip stays one line.
        return text.replace('\n', ' ');
    };
    if (status.isEmpty()) return {":/tray-off.png", line(texts("Not running on this computer")), {}};
    if (!status.value("key").isString()) {
        if (keyRejected(status)) {
            QString reason = texts("The site no longer accepts this computer's key: link it again.");
            // A refused key raises both conditions; notices() then gives one notice that covers
            // both.
            return {":/tray-unlinked.png", line(texts("Not linked") + " — " + reason), {"key", "link"}};
        }
        return {":/tray-unlinked.png", line(texts("Not linked")), {"link"}};
    }
    UploadState upload = uploadState(texts, status);
    // Paused wins over a failure and raises no condition, so resuming while still failing notifies
    // again.
    if (status.value("paused").toBool()) return {":/tray-paused.png", line(upload.value), {}};
    if (upload.mark == "notready") {
        QString text = upload.value;
        if (!upload.reason.isEmpty()) text += " — " + withDetail(upload.reason, upload.said);
        return {":/tray-failed.png", line(text), {"failing"}};
    }
    return {":/tray.png", line(upload.value), {}};
}

QList<Notice> notices(const Text& texts, const QJsonObject& status, const QStringList& now,
                      const QStringList& before) {
    QList<Notice> shown;
    auto fresh = [&](const QString& condition) { return now.contains(condition) && !before.contains(condition); };
    if (fresh("failing")) {
        QString reason = uploadState(texts, status).reason;
        shown << Notice{"failing", texts("Quillmere cannot upload your records"),
                        reason.isEmpty() ? texts("Open Quillmere to see why.") : reason};
    }
    if (fresh("key")) {
        shown << Notice{"key", texts("Link this computer again"),
                        texts("The site no longer accepts this computer's key: link it again.") + " " +
                            texts("Uploads wait until this computer is linked to your Ambrel account again.")};
    } else if (fresh("link")) {
        shown << Notice{"link", texts("Link this computer"),
                        texts("Quillmere uploads your records once this computer is linked to your Ambrel account.")};
    }
    return shown;
}

}  // namespace quillmere

// The upload row's reading of the status document, shared by the window and
// the tray: what stands in the way of uploading and why, in words.
#pragma once

#include <QJsonObject>
#include <QString>

#include "text.h"

namespace quillmere {

struct UploadState {
    QString value;   // translated, e.g. "Upload failed"
    QString mark;    // "ready", "waiting" or "notready"
    QString reason;  // the translated reason of the save in the way, empty when none
    QString said;    // the uploader's own words for it (the status document's "reason")
    QString detail;  // the lines under the row: reason with next try, unwritable state folder
    QString code;    // the state of the save in the way ("failed", "refused", ...), empty when none
};

// Why a save did not go, by the uploader's reason code; the uploader's own
// detail fills in what only the site or the file can tell. Empty for a code
// this app does not know.
QString reasonText(const Text& texts, const QString& code, const QString& detail);

UploadState uploadState(const Text& texts, const QJsonObject& status);

// The account key was refused by the site: some save still carries that reason.
bool keyRejected(const QJsonObject& status);

}  // namespace quillmere

// What the tray says about the uploader: its picture, a one-line tooltip,
// and the conditions that deserve a notice.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include "text.h"

namespace quillmere {

struct TrayState {
    QString picture;         // a resource, such as ":/tray-failed.png"
    QString toolTip;         // one line
    QStringList conditions;  // "failing", "key", "link": what a notice is given for
};

// An empty status means the uploader is not reached.
TrayState trayState(const Text& texts, const QJsonObject& status);

struct Notice {
    QString condition, title, message;
};

// The notices for the conditions that hold now and did not before: one per
// condition until it clears. A rejected key also needs a link; its notice
// says both.
QList<Notice> notices(const Text& texts, const QJsonObject& status, const QStringList& now,
                      const QStringList& before);

}  // namespace quillmere

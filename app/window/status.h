// Reading the uploader's status document the way the window shows it.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace quillmere {

// The busy rule: controls are enabled only when "busy" is present and null.
bool idle(const QJsonObject& status);

// A whole number; a fraction or anything that is not a number reads as 0.
qint64 wholeNumber(const QJsonValue& value);

// Whether the installed addon version is older than the offered one,
// comparing the dot-separated parts as numbers (a bad or missing part is 0).
// Nothing installed is behind.
bool behind(const QString& installed, const QString& offered);

}  // namespace quillmere

// Every word the app shows: the translation table for the user's language,
// named placeholders, and the locale's dates, sizes and lists.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QString>
#include <utility>

namespace quillmere {

using Values = QList<std::pair<QString, QString>>;

class Text {
public:
    // The first of the user's preferred interface languages ("en-US" when none).
    Text();
    // The given language tag, such as "pt-PT".
    explicit Text(const QString& languageTag);

    // The text for key (its English wording), each "{name}" replaced by its value.
    QString operator()(const QString& key, const Values& values = {}) const;
    // An instant in milliseconds since the epoch, in local time, short format.
    QString date(qint64 milliseconds) const;
    // A byte count with one decimal in decimal units (1.5 kB).
    QString size(qint64 bytes) const;

    const QLocale& locale() const { return locale_; }
    // The translation table's code for a locale ("deDE", "esMX", ...).
    static QString code(const QLocale& locale);

private:
    QLocale locale_;
    QJsonObject table_;
};

}  // namespace quillmere

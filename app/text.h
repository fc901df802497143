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
    // The given language tag, such as "pt-PT". A language without a table
    // is shown wholly in English, its dates and units too.
    explicit Text(const QString& languageTag);

    // The text for key (its English wording), each "{name}" replaced by its value.
    QString operator()(const QString& key, const Values& values = {}) const;
    // An instant in milliseconds since the epoch, in local time, short format.
    QString date(qint64 milliseconds) const;
    // The text for a count: key names a table entry that gives one text per
    // plural category of the language ("one", "few", "many", "other"); each
    // "{n}" becomes the count in the locale's digits.
    QString count(const QString& key, qint64 n, const Values& values = {}) const;
    // A byte count with one decimal in decimal units (1.5 kB); below 1000 the
    // plain count with the language's word for bytes in its plural form.
    QString size(qint64 bytes) const;

    const QLocale& locale() const { return locale_; }
    // The translation table's code for a locale ("deDE", "esMX", ...).
    static QString code(const QLocale& locale);
    // The plural category of a whole number in a language, after the
    // language's own rules: "one", "few", "many" or "other".
    static QString plural(QLocale::Language language, qint64 n);

private:
    QLocale locale_;
    QJsonObject table_;
};

}  // namespace quillmere

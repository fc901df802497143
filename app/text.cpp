/*
 * Looks up translated strings in the bundled strings.json, picking the table by the code that
 * code() gives for the locale. Numbers, dates, sizes and plural forms are formatted with that same
 * locale. The constructor settles locale_ and loads table_ once. operator(), count and size fall
 * back to the key itself when the table has no string for it.
 */
#include "text.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

namespace quillmere {

namespace {

QString preferredLanguage() {
    QStringList languages = QLocale::system().uiLanguages();
    // Only the first preferred language is used, and later ones are not tried when it has no
    // table.
    return languages.isEmpty() ? QStringLiteral("en-US") : languages.first();
}

}  // namespace

Text::Text() : Text(preferredLanguage()) {}

Text::Text(const QString& languageTag) : locale_(languageTag) {
    // English words beside Japanese dates and units would be a mix.
    if (code(locale_) == "enUS" && locale_.language() != QLocale::English) {
        locale_ = QLocale(QLocale::English, QLocale::UnitedStates);
    }
    QFile file(":/strings.json");
    if (!file.open(QIODevice::ReadOnly)) return;
    // A missing resource, bad JSON or a code without an entry all leave table_ empty.
    table_ = QJsonDocument::fromJson(file.readAll()).object().value(code(locale_)).toObject();
}

QString Text::code(const QLocale& locale) {
    switch (locale.language()) {
    case QLocale::Chinese:
        // Only the Traditional Han script gives zhTW; any other Chinese script falls to zhCN.
        return locale.script() == QLocale::TraditionalHanScript ? "zhTW" : "zhCN";
    case QLocale::French: return "frFR";
    case QLocale::German: return "deDE";
    case QLocale::Korean: return "koKR";
    case QLocale::Portuguese: return "ptBR";
    case QLocale::Russian: return "ruRU";
    case QLocale::Spanish:
        // Spanish for Spain gets esES, and any other territory, such as "es-AR", gets esMX.
        return locale.territory() == QLocale::Spain ? "esES" : "esMX";
    default: return "enUS";
    }
}

QString Text::operator()(const QString& key, const Values& values) const {
    QJsonValue translated = table_.value(key);
    QString text = translated.isString() ? translated.toString() : key;
    // Replacements run in order on the growing text, so a value containing a later "{name}" is
    // itself replaced.
    for (const auto& [name, value] : values) text.replace('{' + name + '}', value);
    return text;
}

QString Text::date(qint64 milliseconds) const {
    return locale_.toString(QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime(), QLocale::ShortFormat);
}

QString Text::plural(QLocale::Language language, qint64 n) {
    // A negative count takes the category of its absolute value.
    n = n < 0 ? -n : n;
    qint64 ones = n % 10, tens = n % 100;
    // True when the last digit is 2 to 4 and the last two digits are not 12 to 14: 23 qualifies,
    // 13 and 112 do not.
    bool fewEnding = ones >= 2 && ones <= 4 && (tens < 12 || tens > 14);
    switch (language) {
    case QLocale::Chinese:
    case QLocale::Japanese:
    case QLocale::Korean:
        return "other";
    case QLocale::French:
    case QLocale::Portuguese:
        // Here 0 and 1 are both "one", while under the default rule 0 is "other".
        return n <= 1 ? "one" : "other";
    case QLocale::Russian:
    case QLocale::Ukrainian:
        if (ones == 1 && tens != 11) return "one";
        // Example: 21 is one, 22 few, 25 many, and 11 many, since its tens value is 11.
        return fewEnding ? "few" : "many";
    case QLocale::Polish:
        if (n == 1) return "one";
        return fewEnding ? "few" : "many";
    case QLocale::Czech:
    case QLocale::Slovak:
        if (n == 1) return "one";
        // There is no teen exception here: only 2 to 4 are few, so 22 is other.
        return n >= 2 && n <= 4 ? "few" : "other";
    default:
        return n == 1 ? "one" : "other";
    }
}

QString Text::count(const QString& key, qint64 n, const Values& values) const {
    QJsonValue translated = table_.value(key);
    QString text = key;
    if (translated.isString()) {
        text = translated.toString();
    } else if (translated.isObject()) {
        QJsonObject forms = translated.toObject();
        QJsonValue form = forms.value(plural(locale_.language(), n));
        // When the table lacks the language's category, "other" is tried, then the key itself is
        // kept.
        if (!form.isString()) form = forms.value("other");
        if (form.isString()) text = form.toString();
    }
    // "{n}" is filled before the named values, so a "{n}" inside a value stays literal.
    text.replace("{n}", locale_.toString(n));
    for (const auto& [name, value] : values) text.replace('{' + name + '}', value);
    return text;
}

QString Text::size(qint64 bytes) const {
    // Example: 999 uses the "{n} bytes" entry in its plural form, while 1500 becomes 1.5 kB.
    if (bytes > -1000 && bytes < 1000) return count("{n} bytes", bytes);
    return locale_.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

}  // namespace quillmere

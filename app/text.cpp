#include "text.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

namespace quillmere {

namespace {

QString preferredLanguage() {
    QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? QStringLiteral("en-US") : languages.first();
}

}  // namespace

Text::Text() : Text(preferredLanguage()) {}

Text::Text(const QString& languageTag) : locale_(languageTag) {
    QFile file(":/strings.json");
    if (!file.open(QIODevice::ReadOnly)) return;
    table_ = QJsonDocument::fromJson(file.readAll()).object().value(code(locale_)).toObject();
}

QString Text::code(const QLocale& locale) {
    switch (locale.language()) {
    case QLocale::Chinese:
        return locale.script() == QLocale::TraditionalHanScript ? "zhTW" : "zhCN";
    case QLocale::French: return "frFR";
    case QLocale::German: return "deDE";
    case QLocale::Korean: return "koKR";
    case QLocale::Portuguese: return "ptBR";
    case QLocale::Russian: return "ruRU";
    case QLocale::Spanish:
        return locale.territory() == QLocale::Spain ? "esES" : "esMX";
    default: return "enUS";
    }
}

QString Text::operator()(const QString& key, const Values& values) const {
    QJsonValue translated = table_.value(key);
    QString text = translated.isString() ? translated.toString() : key;
    for (const auto& [name, value] : values) text.replace('{' + name + '}', value);
    return text;
}

QString Text::date(qint64 milliseconds) const {
    return locale_.toString(QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime(), QLocale::ShortFormat);
}

QString Text::size(qint64 bytes) const {
    return locale_.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

}  // namespace quillmere

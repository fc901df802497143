// Texts: the language table, placeholders, dates, sizes and the ten
// translation tables in the compiled resource.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include "text.h"

using namespace quillmere;

class TextTest : public QObject {
    Q_OBJECT

private slots:
    // The expected times are written for UTC, so TZ is set and tzset applied once before any slot
    // formats a time.
    void initTestCase() {
        qputenv("TZ", "UTC");
        tzset();
    }

    // Languages without a table map to enUS; Portuguese always takes the Brazilian table; bare
    // Spanish and Spain take esES while the other Spanish regions here take esMX; Chinese takes
    // zhTW for Hong Kong, Taiwan or the Hant script and zhCN otherwise.
    void chooses_table_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("code");
        QTest::newRow("english") << "en-US" << "enUS";
        QTest::newRow("japanese") << "ja-JP" << "enUS";
        QTest::newRow("german") << "de-AT" << "deDE";
        QTest::newRow("french canada") << "fr-CA" << "frFR";
        QTest::newRow("korean") << "ko-KR" << "koKR";
        QTest::newRow("russian") << "ru" << "ruRU";
        QTest::newRow("portuguese portugal") << "pt-PT" << "ptBR";
        QTest::newRow("portuguese brazil") << "pt-BR" << "ptBR";
        QTest::newRow("spanish bare") << "es" << "esES";
        QTest::newRow("spanish spain") << "es-ES" << "esES";
        QTest::newRow("spanish mexico") << "es-MX" << "esMX";
        QTest::newRow("spanish argentina") << "es-AR" << "esMX";
        QTest::newRow("spanish united states") << "es-US" << "esMX";
        QTest::newRow("chinese bare") << "zh" << "zhCN";
        QTest::newRow("chinese china") << "zh-CN" << "zhCN";
        QTest::newRow("chinese singapore") << "zh-SG" << "zhCN";
        QTest::newRow("chinese hong kong") << "zh-HK" << "zhTW";
        QTest::newRow("chinese taiwan") << "zh-TW" << "zhTW";
        QTest::newRow("chinese traditional script") << "zh-Hant" << "zhTW";
    }
    void chooses_table() {
        QFETCH(QString, tag);
        QFETCH(QString, code);
        QCOMPARE(Text::code(QLocale(tag)), code);
    }

    void looks_up_in_the_chosen_language_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("expected");
        QTest::newRow("german") << "de-DE" << "Spielordner";
        QTest::newRow("japanese falls back to english") << "ja-JP" << "Game folder";
        QTest::newRow("english") << "en-GB" << "Game folder";
    }
    // Calling a Text object with an English key returns the chosen table's text, or the key itself
    // when the language has no table.
    void looks_up_in_the_chosen_language() {
        QFETCH(QString, tag);
        QFETCH(QString, expected);
        QCOMPARE(Text(tag)("Game folder"), expected);
    }

    void fills_placeholders() {
        Text german("de-DE");
        // Lookup uses the key with its braces intact, and the values are then substituted into the
        // table's text, which here puts {date} after new words.
        QCOMPARE(german("Saved {date}", {{"date", "heute"}}), "Gespeichert am heute");
        // A key missing from the table shows itself, placeholders filled.
        QCOMPARE(german("Sent {n} of {m}", {{"n", "1"}, {"m", "2"}}), "Sent 1 of 2");
        // Every occurrence, names matched exactly.
        QCOMPARE(german("{a}{a}{A}", {{"a", "x"}}), "xx{A}");
        // A placeholder without a value stays, braces and all.
        QCOMPARE(german("Update to {version}"), "Auf {version} aktualisieren");
    }

    void formats_dates_and_sizes() {
        Text english("en-US");
        // date takes milliseconds since the epoch, so 0 shows the epoch's first minute in the
        // locale's short date and time format.
        QCOMPARE(english.date(0), "1/1/70 12:00 AM");
        QCOMPARE(english.date(1700000000000), "11/14/23 10:13 PM");
        QCOMPARE(Text("de-DE").date(0), "01.01.70 00:00");
        // Sizes below 1000 stay in bytes; larger ones are divided by 1000, not 1024, so 1500 gives
        // 1.5 kB and 2500000 gives 2.5 MB, with the locale's decimal separator.
        QCOMPARE(english.size(0), "0 bytes");
        QCOMPARE(english.size(999), "999 bytes");
        QCOMPARE(english.size(1500), "1.5 kB");
        QCOMPARE(english.size(2500000), "2.5 MB");
        QCOMPARE(Text("de-DE").size(1500), "1,5 kB");
    }

    // The plural category of whole numbers, after each language's rules.
    void plural_rules_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QList<qint64>>("numbers");
        QTest::addColumn<QStringList>("categories");
        // numbers and categories are parallel lists, compared position by position.
        QTest::newRow("english") << "en" << QList<qint64>{0, 1, 2, 21}
                                 << QStringList{"other", "one", "other", "other"};
        QTest::newRow("german") << "de" << QList<qint64>{1, 5} << QStringList{"one", "other"};
        QTest::newRow("french counts zero as one") << "fr" << QList<qint64>{0, 1, 2}
                                                   << QStringList{"one", "one", "other"};
        QTest::newRow("portuguese") << "pt" << QList<qint64>{0, 1, 2} << QStringList{"one", "one", "other"};
        // Russian goes by the last digits: ending in 1 but not 11 gives one (21, 101), ending in 2
        // to 4 but not 12 to 14 gives few (22, 194), and the rest, 0 and 11 to 14 included, gives
        // many (111, 112).
        QTest::newRow("russian")
            << "ru" << QList<qint64>{0, 1, 2, 4, 5, 11, 12, 14, 21, 22, 25, 101, 111, 112, 194}
            << QStringList{"many", "one", "few", "few", "many", "many", "many", "many",
                           "one", "few", "many", "one", "many", "many", "few"};
        // Polish differs: only 1 itself is one, so 21 is many, while endings 2 to 4 outside 12 to
        // 14 give few (22, 122).
        QTest::newRow("polish") << "pl" << QList<qint64>{1, 2, 5, 12, 21, 22, 122}
                                << QStringList{"one", "few", "many", "many", "many", "few", "few"};
        // Czech uses other where Russian and Polish use many, so 5 gives other.
        QTest::newRow("czech") << "cs" << QList<qint64>{1, 3, 5} << QStringList{"one", "few", "other"};
        QTest::newRow("korean has one form") << "ko" << QList<qint64>{1, 2} << QStringList{"other", "other"};
        QTest::newRow("chinese has one form") << "zh" << QList<qint64>{1, 2} << QStringList{"other", "other"};
    }
    void plural_rules() {
        QFETCH(QString, tag);
        QFETCH(QList<qint64>, numbers);
        QFETCH(QStringList, categories);
        QStringList found;
        // plural takes a QLocale::Language rather than a tag, so the region plays no part in the
        // rule.
        for (qint64 n : numbers) found << Text::plural(QLocale(tag).language(), n);
        QCOMPARE(found, categories);
    }

    // Counts below a kilobyte take the language's plural form of "bytes".
    void sizes_follow_plural_forms_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        // The number is followed by the table's text for its plural category; the Korean text has
        // no space before it.
        QTest::newRow("english one") << "en-US" << qint64(1) << "1 byte";
        QTest::newRow("english many") << "en-US" << qint64(194) << "194 bytes";
        // Russian one and many are spelled alike here, so 21, 12 and 195 share a word, although 21
        // reaches it through the one category; only few, as for 194, differs.
        QTest::newRow("russian one") << "ru-RU" << qint64(21) << "21 байт";
        QTest::newRow("russian few") << "ru-RU" << qint64(194) << "194 байта";
        QTest::newRow("russian many") << "ru-RU" << qint64(195) << "195 байт";
        QTest::newRow("russian teen") << "ru-RU" << qint64(12) << "12 байт";
        // French counts 0 as one, so it takes the singular.
        QTest::newRow("french zero") << "fr-FR" << qint64(0) << "0 octet";
        QTest::newRow("french many") << "fr-FR" << qint64(2) << "2 octets";
        QTest::newRow("german") << "de-DE" << qint64(1) << "1 Byte";
        QTest::newRow("korean") << "ko-KR" << qint64(5) << "5바이트";
        // From a kilobyte up the plural tables are not used; unit and separator come from the
        // locale.
        QTest::newRow("kilobytes keep the locale's units") << "ru-RU" << qint64(1500) << "1,5 кБ";
    }
    void sizes_follow_plural_forms() {
        QFETCH(QString, tag);
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(Text(tag).size(bytes), expected);
    }

    // A language without a table is English throughout: words, dates, units.
    void untranslated_languages_fall_back_wholly() {
        for (const QString& tag : {QString("ja-JP"), QString("pl-PL"), QString("nl-NL")}) {
            Text text(tag);
            QCOMPARE(text("Game folder"), "Game folder");
            QCOMPARE(text.size(194), "194 bytes");
            QCOMPARE(text.size(1500), "1.5 kB");
            QCOMPARE(text.date(0), "1/1/70 12:00 AM");
            // These tags also report an English locale, which is why sizes and dates follow US
            // English instead of the tag's own region.
            QCOMPARE(text.locale().language(), QLocale::English);
        }
        // English of another country keeps its own dates.
        QCOMPARE(Text("en-GB").date(0), "01/01/1970 00:00");
    }

    // Every table holds exactly the English keys, each value with the
    // placeholders of its key, and the product name untranslated.
    void every_table_holds_the_keys() {
        // The tables are read from the compiled Qt resource as one JSON object keyed by table
        // code.
        QFile file(":/strings.json");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonParseError error;
        QJsonObject tables = QJsonDocument::fromJson(file.readAll(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QStringList codes{"deDE", "enUS", "esES", "esMX", "frFR", "koKR", "ptBR", "ruRU", "zhCN", "zhTW"};
        // QJsonObject returns its keys sorted, so this list must stay in alphabetical order.
        QCOMPARE(QStringList(tables.keys()), codes);

        QJsonObject english = tables.value("enUS").toObject();
        // Adding or removing an English key means changing this count and every table with it.
        QCOMPARE(english.size(), 71);
        // Only lower-case names in braces count as placeholders, and sorting lets a translation
        // put them in any order.
        QRegularExpression placeholder("\\{[a-z]+\\}");
        auto placeholders = [&](const QString& text) {
            QStringList found;
            for (const auto& match : placeholder.globalMatch(text)) found << match.captured();
            found.sort();
            return found;
        };
        for (const QString& code : codes) {
            QJsonObject table = tables.value(code).toObject();
            // Every table, English included, must hold exactly the English key set, with no extra
            // keys and none absent.
            QCOMPARE(QStringList(table.keys()), QStringList(english.keys()));
            for (const QString& key : english.keys()) {
                QJsonValue value = table.value(key);
                if (value.isObject()) {
                    // A count: one text per plural category, "other" always.
                    QJsonObject forms = value.toObject();
                    QVERIFY2(forms.value("other").isString(), qPrintable(code + ": " + key));
                    for (const QString& category : forms.keys()) {
                        // Only these four categories are allowed, so a table cannot add zero or
                        // two even for a language that distinguishes them.
                        QVERIFY2(QStringList({"one", "few", "many", "other"}).contains(category),
                                 qPrintable(code + ": " + key + ": " + category));
                        QCOMPARE(placeholders(forms.value(category).toString()), placeholders(key));
                    }
                    // The English "other" form equals the key, so the key itself is the fallback
                    // text.
                    if (code == "enUS") QCOMPARE(forms.value("other").toString(), key);
                    continue;
                }
                // Plain entries must be non-empty strings carrying the key's placeholders; an
                // empty translation fails here.
                QVERIFY2(value.isString() && !value.toString().isEmpty(), qPrintable(code + ": " + key));
                QCOMPARE(placeholders(value.toString()), placeholders(key));
                // Any key that names the product must keep that name in every table.
                if (key.contains("Quillmere")) QVERIFY2(value.toString().contains("Quillmere"), qPrintable(code + ": " + key));
                // English values repeat their keys exactly.
                if (code == "enUS") QCOMPARE(value.toString(), key);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TextTest)
#include "text_test.moc"

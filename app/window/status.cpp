/*
 * Loose readers for the uploader's status document: a busy test, an integer conversion guarded
 * against fractions and overflow, and a version comparison built on a per-part parser, where
 * malformed numbers read as 0.
 */
#include "window/status.h"

#include <QStringList>
#include <cmath>
#include <limits>

namespace quillmere {

bool idle(const QJsonObject& status) {
    return status.value("busy").isNull();
}

qint64 wholeNumber(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    double number = value.toDouble();
    // 9e18 stays below the qint64 limit of about 9.22e18, so the cast cannot overflow; 3.5 or NaN
    // read as 0.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e18) return 0;
    return static_cast<qint64>(number);
}

namespace {

// A base-10 integer with an optional sign in the signed 32-bit range, else 0.
qint64 part(const QString& text) {
    int digits = text.startsWith('+') || text.startsWith('-') ? 1 : 0;
    // A lone sign or an empty part is 0; twelve characters bound the parse before the range check.
    if (text.size() == digits || text.size() > 12) return 0;
    for (int i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
    }
    qint64 value = text.toLongLong();
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max()) return 0;
    return value;
}

}  // namespace

bool behind(const QString& installed, const QString& offered) {
    if (installed.isEmpty()) return true;
    QStringList have = installed.split('.'), want = offered.split('.');
    for (qsizetype i = 0; i < qMax(have.size(), want.size()); ++i) {
        qint64 a = i < have.size() ? part(have[i]) : 0;
        qint64 b = i < want.size() ? part(want[i]) : 0;
        // Missing parts count as 0, so 1.2 equals 1.2.0, and 1.2 is behind 1.10 because parts
        // compare as numbers.
        if (a != b) return a < b;
    }
    return false;
}

}  // namespace quillmere

/*
 * Applies the fonts, stylesheet and window icon bundled as resources to a running QApplication.
 */
#include "dress.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>

namespace quillmere {

void dress(QApplication& app) {
    QFontDatabase::addApplicationFont(":/friz.ttf");
    QFontDatabase::addApplicationFont(":/morpheus.ttf");
    // The stylesheet is read whole as UTF-8, and a failed open leaves the current style as it was.
    if (QFile style(":/style.qss"); style.open(QIODevice::ReadOnly)) {
        app.setStyleSheet(QString::fromUtf8(style.readAll()));
    }
    QApplication::setWindowIcon(QIcon(":/icon.png"));
}

}  // namespace quillmere

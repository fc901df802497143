// Pictures for the documentation that need no running uploader:
//   quillmere-shots FOLDER ORIGIN
// writes FOLDER/tray-states.png (the tray icon in each state on a dark and a
// light panel), FOLDER/control-app-notice.png (the failure notice as a
// message box: without a notification service, as on Xvfb, the desktop's own
// bubble cannot be captured) and FOLDER/control-app-about.png.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include "dress.h"
#include "launch.h"
#include "text.h"
#include "window/tray_state.h"
#include "window/window.h"

using namespace quillmere;

namespace {

// Runs the event loop twenty times so that queued layout and paint events reach widgets before
// they are grabbed.
void settle() {
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

// Draws a 600 by 152 picture made of two panel strips. Each strip shows the five tray icons at 24
// and 48 pixels, with a label under each.
bool trayStates(const QString& path) {
    const std::pair<const char*, const char*> states[] = {{":/tray.png", "uploaded"},
                                                          {":/tray-failed.png", "upload failed"},
                                                          {":/tray-paused.png", "paused"},
                                                          {":/tray-unlinked.png", "not linked"},
                                                          {":/tray-off.png", "not running"}};
    // Each pair is a panel background and a text colour that reads on it, dark panel first, then
    // light.
    const std::pair<QColor, QColor> panels[] = {{QColor("#1f2023"), QColor("#d8d8d8")},
                                                {QColor("#ececec"), QColor("#303030")}};
    const int cell = 120, strip = 76;
    // The two strips cover every pixel, 2 times 76 rows across the full width, so the image's
    // initial contents never show.
    QImage image(cell * 5, strip * 2, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    painter.setFont(font);
    for (int p = 0; p < 2; ++p) {
        painter.fillRect(0, p * strip, image.width(), strip, panels[p].first);
        for (int i = 0; i < 5; ++i) {
            QIcon icon(states[i].first);
            int x = i * cell;
            // The panel's own size, then twice that for a closer look.
            painter.drawPixmap(x + 26, p * strip + 18, icon.pixmap(24, 24));
            painter.drawPixmap(x + 58, p * strip + 6, icon.pixmap(48, 48));
            painter.setPen(panels[p].second);
            // Labels use rows 54 to 74 of each 76-pixel strip, just below the larger icon, which
            // spans rows 6 to 54.
            painter.drawText(QRect(x, p * strip + 54, cell, 20), Qt::AlignCenter, states[i].second);
        }
    }
    painter.end();
    return image.save(path, "PNG");
}

// Builds a status with a single failed save and shows the first resulting notice in a message box.
bool notice(const QString& path) {
    Text texts;
    QJsonObject status = QJsonDocument::fromJson(R"({"key":"4f2a","paused":false,"saves":[
        {"state":"failed","reasonCode":"network","reason":"connect: connection refused","retryAt":null}]})")
                             .object();
    TrayState state = trayState(texts, status);
    // If this status yields no notice, the picture counts as failed.
    QList<Notice> shown = notices(texts, status, state.conditions, {});
    if (shown.isEmpty()) return false;
    // Title and message are HTML-escaped before the bold markup is added, so their text cannot
    // change the layout.
    QMessageBox box(QMessageBox::NoIcon, texts("Quillmere"), "<b>" + shown[0].title.toHtmlEscaped() + "</b><br>" +
                                                                 shown[0].message.toHtmlEscaped());
    box.setIconPixmap(QIcon(state.picture).pixmap(48, 48));
    // With no buttons, the grabbed picture holds only the icon and the text.
    box.setStandardButtons(QMessageBox::NoButton);
    box.show();
    settle();
    return box.grab().save(path, "PNG");
}

bool about(const QString& path, const QString& origin) {
    // A fresh temporary state folder, removed when this function returns.
    QTemporaryDir state;
    Window window(Launch{"127.0.0.1:9", state.path(), origin, "/nowhere/orvane-vellik"});
    QList<QAction*> entries = window.findChild<QMenu*>()->actions();
    // The About entry stands just above the separator.
    for (qsizetype i = 1; i < entries.size(); ++i) {
        if (entries[i]->isSeparator()) entries[i - 1]->trigger();
    }
    // The About box is looked up by its object name; if it is absent, the picture fails.
    auto* box = window.findChild<QMessageBox*>("about");
    if (!box) return false;
    settle();
    return box->grab().save(path, "PNG");
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when any picture fails, and 0 when all three are
// written.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) return 2;
    // Fonts and stylesheet go first so that the pictures use the app's own looks.
    dress(app);
    QDir folder(argv[1]);
    // The && chain stops at the first failing picture, and the later ones are not written.
    bool ok = trayStates(folder.filePath("tray-states.png")) && notice(folder.filePath("control-app-notice.png")) &&
              about(folder.filePath("control-app-about.png"), argv[2]);
    return ok ? 0 : 1;
}

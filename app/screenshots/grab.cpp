// Saves one X window as a PNG: quillmere-grab <window id> <file>.
// Used by take.py for the screenshots in the documentation.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) return 2;
    bool ok = false;
    WId window = QString(argv[1]).toULongLong(&ok, 0);
    if (!ok) return 2;
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
    return !shot.isNull() && shot.save(argv[2], "PNG") ? 0 : 1;
}

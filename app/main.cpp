// Quillmere: the uploader's control window and tray icon.
#include <QApplication>

#include "dress.h"
#include "handover.h"
#include "launch.h"
#include "window/window.h"

using namespace quillmere;

namespace {

// No task-bar entry or dock icon of its own; reached through tray and window.
void keepOutOfDock() {
    // macOS makes this the accessory activation policy; the Linux desktops
    // offer no per-application equivalent, so the app keeps its entry there.
}

// Started by the uploader on a computer without a desktop (a server, a
// login over the network), there is nothing to show: leave quietly instead
// of letting the toolkit abort.
bool noDisplay() {
#if defined(Q_OS_LINUX)
    return qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (noDisplay()) return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName("Quillmere");
    QApplication::setApplicationVersion(version);
    // Ties the windows to the installed desktop entry (name and icon on Wayland).
    QGuiApplication::setDesktopFileName("quillmere");
    QApplication::setQuitOnLastWindowClosed(false);
    keepOutOfDock();

    Options options = parseOptions(QApplication::arguments());
    QString name = instancePath();
    if (handOver(name, handoverLine(options.tray, version)) != Handover::none) return 0;

    Instance instance(version);
    (void)instance.listen(name);

    dress(app);

    Window window(options.launch);
    QObject::connect(&instance, &Instance::present, &window, &Window::present);
    QObject::connect(&instance, &Instance::yielded, &app, &QCoreApplication::quit);
    if (!options.tray) window.present();
    return app.exec();
}

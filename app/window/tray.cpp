// The tray icon and its menu: the app's permanent presence, its picture and
// tooltip following the uploader's state, and a notice when something needs
// the player.
#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "window/status.h"
#include "window/tray_state.h"
#include "window/window.h"

namespace quillmere {

void Window::buildTray() {
    tray_ = new QSystemTrayIcon(this);
    auto* menu = new QMenu(this);
    connect(menu->addAction(texts_("Open")), &QAction::triggered, this, &Window::present);
    uploadNowAction_ = menu->addAction(texts_("Upload now"));
    connect(uploadNowAction_, &QAction::triggered, this, [this] { vellik_.command("send"); });
    pauseAction_ = menu->addAction(texts_("Pause"));
    pauseAction_->setCheckable(true);
    // The entry is already toggled when this runs: send its new state.
    connect(pauseAction_, &QAction::triggered, this,
            [this](bool checked) { vellik_.command("settings", {{"paused", checked}}); });
    connect(menu->addAction(texts_("Your records")), &QAction::triggered, this, &Window::openRecords);
    connect(menu->addAction(texts_("About Quillmere")), &QAction::triggered, this, &Window::about);
    menu->addSeparator();
    connect(menu->addAction(texts_("Quit Quillmere")), &QAction::triggered, qApp, &QCoreApplication::quit);

#if defined(Q_OS_MACOS)
    // The menu bar recolours the template silhouette itself.
    QIcon icon(":/tray-mac.png");
    icon.setIsMask(true);
    tray_->setIcon(icon);
#else
    // Coloured, for panels light and dark; updateTray() shows the state.
    tray_->setIcon(QIcon(":/tray-off.png"));
    tray_->setProperty("picture", ":/tray-off.png");
#endif
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) present();
    });
    // A notice leads to the window, where the player can act on it.
    connect(tray_, &QSystemTrayIcon::messageClicked, this, &Window::present);
    tray_->show();
}

void Window::updateTray() {
    const QJsonObject& status = vellik_.status();
    bool present = !status.isEmpty();
    uploadNowAction_->setEnabled(present && idle(status));
    pauseAction_->setEnabled(present);
    pauseAction_->setChecked(present && status.value("paused").toBool());

    TrayState state = trayState(texts_, status);
    if (!present && vellik_.heldByOther()) {
        state.toolTip = texts_("Quillmere: {state}", {{"state", texts_("Not reachable: another user of this computer "
                                                                        "holds the uploader's port.")}});
    }
#if !defined(Q_OS_MACOS)
    if (tray_->property("picture").toString() != state.picture) {
        tray_->setIcon(QIcon(state.picture));
        // Which picture shows, for those who cannot compare pixels.
        tray_->setProperty("picture", state.picture);
    }
#endif
    tray_->setToolTip(state.toolTip);
    // Without the uploader nothing is known: the conditions stay as they
    // were, so that a restart does not repeat a notice.
    if (!present) return;
    QStringList shown = tray_->property("notices").toStringList();
    for (const Notice& notice : notices(texts_, status, state.conditions, raised_)) {
        tray_->showMessage(notice.title, notice.message, QIcon(state.picture), 15000);
        shown << notice.condition + ": " + notice.title + " | " + notice.message;
    }
    tray_->setProperty("notices", shown);
    raised_ = state.conditions;
}

void Window::about() {
    QString site = launch_.origin;
    QString records = launch_.origin + "/account/quillmere";
    // Links in the titles' gold: the toolkit's blue is hard to read on the dark ground.
    QString text = QString("<p><b>%1</b><br>%2</p><p>%3</p><p><a style=\"color:#e2bf75\" href=\"%4\">%5</a><br>"
                           "<a style=\"color:#e2bf75\" href=\"%6\">%7</a></p>")
                       .arg(texts_("Quillmere").toHtmlEscaped(),
                            texts_("Version {version}", {{"version", version}}).toHtmlEscaped(),
                            texts_("Quillmere sends what its addon records in World of Warcraft to your Ambrel "
                                   "account.")
                                .toHtmlEscaped(),
                            site.toHtmlEscaped(), texts_("The Ambrel site").toHtmlEscaped(),
                            records.toHtmlEscaped(), texts_("Your records").toHtmlEscaped());
    // One box at a time; not exec(), so that the window keeps following the status.
    if (auto* open = findChild<QMessageBox*>("about")) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::NoIcon, texts_("About Quillmere"), text, QMessageBox::Ok, this);
    box->setObjectName("about");
    box->setIconPixmap(QIcon(":/icon.png").pixmap(64, 64));
    box->setTextFormat(Qt::RichText);
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace quillmere

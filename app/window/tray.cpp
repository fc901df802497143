// The tray icon and its menu: the app's permanent presence.
#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "window/status.h"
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
    menu->addSeparator();
    connect(menu->addAction(texts_("Close")), &QAction::triggered, qApp, &QCoreApplication::quit);

    QIcon icon(":/tray-mac.png");
    icon.setIsMask(true);
    tray_->setIcon(icon);
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) present();
    });
    tray_->show();
}

void Window::updateTray() {
    const QJsonObject& status = vellik_.status();
    bool present = !status.isEmpty();
    uploadNowAction_->setEnabled(present && idle(status));
    pauseAction_->setEnabled(present);
    pauseAction_->setChecked(present && status.value("paused").toBool());
    tray_->setToolTip(present ? texts_("Quillmere")
                              : texts_("Quillmere") + "\n" + texts_("Not running on this computer"));
}

}  // namespace quillmere

// The control app's one window: the uploader's status, redrawn whole from
// every status document, with its commands, and the tray icon beside it.
#pragma once

#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "launch.h"
#include "text.h"
#include "vellik.h"

class QAction;
class QCloseEvent;
class QGridLayout;
class QJsonArray;
class QLabel;
class QPushButton;
class QScrollArea;
class QSystemTrayIcon;
class QVBoxLayout;

namespace quillmere {

class Window : public QWidget {
public:
    explicit Window(const Launch& launch);

    // Shows the window above the others and makes it active.
    void present();
    // Rebuilds the whole content from the last status document.
    void render();
    // Opens the user's records on the site in the browser.
    void openRecords();
    // The About box: version, what the app does, the site and the records.
    void about();

protected:
    // Closing only hides: the app lives on in the tray.
    void closeEvent(QCloseEvent* event) override;

private:
    void clear();
    void step(const QString& label, const QString& value, const QString& mark, QWidget* widget = nullptr,
              const QString& detail = {});
    QPushButton* button(const QString& text, std::function<void()> action, bool enabled, const QString& kind = {});
    void fit();
    // The window's height for a width with the content as it is now.
    int heightFor(int width);

    void programStep(const QJsonObject& status);
    void renderUnreached();
    void renderUnlinked(const QJsonObject& status);
    // Asks before a new link replaces the working one.
    void confirmRelink();
    void renderLive(const QJsonObject& status);
    void settings(const QJsonObject& status);
    void history(const QJsonArray& sends);
    void removal(bool busy);
    // After removal: what was done and what stays, then the app quits.
    void renderRemoved(bool removed);

    void buildTray();
    void updateTray();

    Launch launch_;
    Text texts_;
    Vellik vellik_;
    QVBoxLayout* body_;
    QGridLayout* grid_ = nullptr;
    int nextRow_ = 0;
    QLabel* errorLabel_;
    // The history list of the current render, when there is one.
    QScrollArea* history_ = nullptr;
    bool confirming_ = false;
    // The removal's answer: 0 while none came, 1 removed, -1 refused.
    int removed_ = 0;
    // The size fit() last gave the window; another means the player resized it.
    QSize fitted_;
    QSystemTrayIcon* tray_;
    QAction* uploadNowAction_ = nullptr;
    QAction* pauseAction_ = nullptr;
    // The conditions that have had their notice (see tray_state.h).
    QStringList raised_;
};

}  // namespace quillmere

// The control app's one window: the uploader's status and its commands.
#pragma once

#include <QWidget>

#include "launch.h"
#include "text.h"
#include "vellik.h"

class QCloseEvent;
class QLabel;
class QVBoxLayout;

namespace quillmere {

class Window : public QWidget {
public:
    explicit Window(const Launch& launch);

    // Shows the window above the others and makes it active.
    void present();
    // Rebuilds the content from the last status document.
    void render();

    Vellik& connection() { return vellik_; }

protected:
    // Closing only hides: the app lives on in the tray.
    void closeEvent(QCloseEvent* event) override;

private:
    Launch launch_;
    Text texts_;
    Vellik vellik_;
    QLabel* state_;
};

}  // namespace quillmere

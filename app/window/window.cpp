#include "window/window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

Window::Window(const Launch& launch)
    : launch_(launch), texts_(), vellik_(launch.address, launch.stateFolder), state_(new QLabel(this)) {
    setWindowTitle(texts_("Quillmere"));
    setObjectName("frame");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(state_);
    connect(&vellik_, &Vellik::changed, this, &Window::render);
    render();
    vellik_.start();
}

void Window::render() {
    state_->setText(vellik_.status().isEmpty() ? texts_("Not running on this computer")
                                               : vellik_.status().value("version").toString());
}

void Window::present() {
    show();
    raise();
    activateWindow();
}

void Window::closeEvent(QCloseEvent* event) {
    hide();
    event->ignore();
}

}  // namespace quillmere

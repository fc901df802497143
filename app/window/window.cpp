#include "window/window.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "window/status.h"
#include "window/upload_state.h"

namespace quillmere {

Window::Window(const Launch& launch)
    : launch_(launch),
      texts_(),
      vellik_(launch.address, launch.stateFolder, this),
      body_(new QVBoxLayout),
      errorLabel_(new QLabel),
      tray_(nullptr) {
    setWindowTitle(texts_("Quillmere"));
    setObjectName("frame");
    // The stylesheet paints this widget's background only when asked to.
    setAttribute(Qt::WA_StyledBackground);

    auto* title = new QLabel(texts_("Quillmere"));
    title->setObjectName("title");
    errorLabel_->setObjectName("error");
    errorLabel_->hide();

    auto* frame = new QVBoxLayout(this);
    frame->setSizeConstraint(QLayout::SetNoConstraint);
    frame->setContentsMargins(28, 22, 28, 24);
    frame->setSpacing(14);
    frame->addWidget(title);
    // The body takes the height the player gives the window (the history list
    // grows with it); the error line stays at the bottom.
    frame->addLayout(body_, 1);
    frame->addWidget(errorLabel_);

    buildTray();

    connect(&vellik_, &Vellik::changed, this, &Window::render);
    connect(&vellik_, &Vellik::failed, errorLabel_, &QLabel::show);
    render();
    vellik_.start();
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

void Window::render() {
    clear();
    errorLabel_->setText(texts_("Quillmere could not do that."));
    const QJsonObject& status = vellik_.status();
    if (removed_ != 0) renderRemoved(removed_ > 0);
    else if (status.isEmpty()) renderUnreached();
    else if (status.value("key").isString()) renderLive(status);
    else renderUnlinked(status);
    // Takes the spare height unless the history list does.
    body_->addStretch();
    updateTray();
    QTimer::singleShot(0, this, &Window::fit);
}

namespace {

// Takes every item out of layout; widgets are hidden at once and deleted
// once control is back in the event loop (a button may be clearing itself).
void empty(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            empty(inner);
        }
        delete item;
    }
}

}  // namespace

void Window::clear() {
    empty(body_);
    grid_ = new QGridLayout;
    grid_->setObjectName("rows");
    grid_->setHorizontalSpacing(12);
    grid_->setVerticalSpacing(10);
    grid_->setColumnStretch(2, 1);
    nextRow_ = 0;
    history_ = nullptr;
    body_->addLayout(grid_);
}

void Window::step(const QString& label, const QString& value, const QString& mark, QWidget* widget,
                  const QString& detail) {
    int row = nextRow_;
    auto* markLabel = new QLabel;
    markLabel->setObjectName("mark");
    markLabel->setProperty("mark", mark);
    markLabel->setFixedSize(12, 12);
    auto* labelLabel = new QLabel(label);
    labelLabel->setObjectName("label");
    auto* valueLabel = new QLabel(value);
    valueLabel->setObjectName("value");
    valueLabel->setWordWrap(true);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    valueLabel->setToolTip(detail);

    grid_->addWidget(markLabel, row, 0, Qt::AlignVCenter);
    grid_->addWidget(labelLabel, row, 1, Qt::AlignVCenter);
    grid_->addWidget(valueLabel, row, 2, Qt::AlignVCenter);
    if (widget) grid_->addWidget(widget, row, 3, Qt::AlignVCenter);
    nextRow_ = row + 1;
    if (!detail.isEmpty()) {
        auto* detailLabel = new QLabel(detail);
        detailLabel->setObjectName("detail");
        detailLabel->setWordWrap(true);
        grid_->addWidget(detailLabel, row + 1, 2, 1, 2);
        nextRow_ = row + 2;
    }
}

QPushButton* Window::button(const QString& text, std::function<void()> action, bool enabled, const QString& kind) {
    auto* made = new QPushButton(text);
    made->setProperty("kind", kind);
    made->setEnabled(enabled);
    made->setCursor(Qt::PointingHandCursor);
    connect(made, &QPushButton::clicked, this, [this, action = std::move(action)] {
        errorLabel_->hide();
        action();
    });
    return made;
}

int Window::heightFor(int width) {
    body_->invalidate();
    layout()->invalidate();
    layout()->activate();
    return hasHeightForWidth() ? heightForWidth(width) : layout()->sizeHint().height();
}

void Window::fit() {
    layout()->activate();
    // The smallest size: the narrowest the rows allow, and as high as the
    // content is at that width with the history a few lines high, so that a
    // window manager that forces it smaller cannot collapse the rows.
    int minWidth = qMax(560, layout()->minimumSize().width());
    if (history_) history_->setMaximumHeight(history_->minimumHeight());
    int minHeight = heightFor(minWidth);
    // The size it opens with: at least 640 wide, the history up to 170 high.
    if (history_) history_->setMaximumHeight(170);
    int width = qMax(640, minWidth);
    QSize preferred(width, heightFor(width));
    if (history_) history_->setMaximumHeight(QWIDGETSIZE_MAX);
    heightFor(width);
    // Until the player resizes it, the window follows its content.
    bool following = fitted_.isEmpty() || size() == fitted_;
    setMinimumSize(minWidth, minHeight);
    if (following) {
        resize(preferred);
        fitted_ = preferred;
    }
}

void Window::programStep(const QJsonObject& status) {
    QString update = status.value("update").toObject().value("version").toString();
    QString busy = status.value("busy").toString();
    // An uploader that says nothing about it installs releases itself.
    bool installs = status.value("canUpdate").toBool(true);
    QPushButton* updateButton = nullptr;
    QString detail;
    if (!update.isEmpty() && installs) {
        QString text = busy == "update" ? texts_("Updating…") : texts_("Update to {version}", {{"version", update}});
        updateButton = button(text, [this] { vellik_.command("update"); }, busy.isEmpty());
    } else if (!update.isEmpty()) {
        detail = texts_("Version {version} is available — update it with your package manager", {{"version", update}});
    }
    step(texts_("Quillmere"), status.value("version").toString(), update.isEmpty() ? "ready" : "waiting",
         updateButton, detail);
}

void Window::renderUnreached() {
    if (vellik_.heldByOther()) {
        step(texts_("Quillmere"), texts_("Not reachable: another user of this computer holds the uploader's port."),
             "notready");
        return;
    }
    QString program = launch_.program;
    step(texts_("Quillmere"), texts_("Not running on this computer"), "notready",
         button(texts_("Install"), [program] { QProcess::startDetached(program, {"setup"}); }, true));
}

void Window::renderUnlinked(const QJsonObject& status) {
    programStep(status);
    bool linking = status.value("busy").toString() == "link";
    step(texts_("Linked as"), texts_("Not linked"), "notready",
         button(linking ? texts_("Linking…") : texts_("Link this computer"), [this] { vellik_.command("link"); },
                !linking),
         keyRejected(status) ? reasonText(texts_, "key", {}) : QString());
}

void Window::confirmRelink() {
    // Not exec(): the window keeps following the status while the question is open.
    auto* box = new QMessageBox(QMessageBox::Question, texts_("Quillmere"),
                                texts_("Link this computer to an Ambrel account again? Its records then go to the "
                                       "account that approves the new link."),
                                QMessageBox::NoButton, this);
    box->setObjectName("relink");
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* again = box->addButton(texts_("Link again"), QMessageBox::AcceptRole);
    QPushButton* keep = box->addButton(texts_("Keep"), QMessageBox::RejectRole);
    box->setDefaultButton(keep);
    connect(box, &QMessageBox::finished, this, [this, box, again] {
        if (box->clickedButton() == again) vellik_.command("link", QJsonObject{{"replace", true}});
    });
    box->open();
}

}  // namespace quillmere

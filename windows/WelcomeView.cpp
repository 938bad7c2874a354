// SPDX-License-Identifier: MIT
#include "windows/WelcomeView.h"

#include "core/Installer.h"
#include "model/Prefs.h"
#include "windows/AppState.h"
#include "windows/SettingsView.h"

#include "platform/qt/FitHeight.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

namespace mw {

namespace {

// Builds the welcome window as one column with two button rows, of which the connection state
// shows one. The connect button runs the installer and hands its result to the shared state, whose
// changed signal leads to syncFromModels; that rewrites the texts, swaps the rows and refits the
// height. Done stores the onboarded flag and then calls the owner's callback.
const char* const kTextBefore =
    "Mothwatch shows what Claude Code is doing at the top of your screen and tells you the moment "
    "it's done.\n\nTo do that, it adds a small entry to Claude Code's settings file. You can "
    "remove it at any time in Settings.";
const char* const kTextConnected =
    "Start a task in Claude Code and the pill appears at the top of your screen. You'll hear a "
    "chime and see a green glow when it's done.\n\nMothwatch runs in the background, with a cup "
    "icon in your tray. If you can't see the icon, open Mothwatch from your application menu "
    "again to get to its settings.";

QLabel* centeredLabel(QWidget* parent, int pixelSize, bool bold = false) {
    auto* label = new QLabel(parent);
    label->setFont(UI::sizedFont(pixelSize, bold));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

// The large control size of the welcome window.
QPushButton* largeButton(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(UI::sizedFont(13));
    b->setMinimumHeight(32);
    b->setMinimumWidth(96);
    return b;
}

} // namespace

WelcomeView::WelcomeView(AppState& state, Prefs& prefs, std::function<void()> close,
                         QWidget* parent)
    : QWidget(parent), state_(state), prefs_(prefs), close_(std::move(close)) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    stack->setSpacing(kSpacing);

    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(kIconSize, kIconSize);
    // Asking for the pixmap at the screen's ratio keeps the icon sharp: at 2.0 it may have twice
    // the pixels per side. The fixed label size and scaled contents keep its size on screen the
    // same either way.
    const qreal dpr = devicePixelRatioF();
    QPixmap pm = UI::applicationIcon().pixmap(QSize(kIconSize, kIconSize), dpr);
    icon->setPixmap(pm);
    icon->setScaledContents(true);
    stack->addWidget(icon, 0, Qt::AlignHCenter);

    title_ = centeredLabel(this, 24, true);
    title_->setObjectName(QStringLiteral("title"));
    stack->addWidget(title_);

    text_ = centeredLabel(this, 13);
    text_->setObjectName(QStringLiteral("text"));
    {
        // QLabel draws its text in the WindowText role, so changing that role alone in a copy of
        // the palette recolours the text.
        QPalette pal = text_->palette();
        pal.setColor(QPalette::WindowText, UI::secondaryTextColor(pal));
        text_->setPalette(pal);
    }
    stack->addWidget(text_);

    error_ = centeredLabel(this, 12);
    error_->setObjectName(QStringLiteral("error"));
    {
        QPalette pal = error_->palette();
        pal.setColor(QPalette::WindowText, UI::errorTextColor(pal));
        error_->setPalette(pal);
    }
    stack->addWidget(error_);

    // Each row is a widget of its own so that it can be hidden as a whole; the layout then gives
    // it no space.
    connectRow_ = new QWidget(this);
    {
        auto* row = new QHBoxLayout(connectRow_);
        row->setContentsMargins(0, 0, 0, 0);
        connect_ = largeButton(QStringLiteral("Connect to Claude Code"), connectRow_);
        connect_->setDefault(true);
        row->addStretch(1);
        row->addWidget(connect_);
        row->addStretch(1);
    }
    stack->addWidget(connectRow_);

    doneRow_ = new QWidget(this);
    {
        auto* row = new QHBoxLayout(doneRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        auto* demo = largeButton(QStringLiteral("Play Demo"), doneRow_);
        done_ = largeButton(QStringLiteral("Done"), doneRow_);
        done_->setDefault(true);
        row->addStretch(1);
        row->addWidget(demo);
        row->addWidget(done_);
        row->addStretch(1);
        connect(demo, &QPushButton::clicked, this, [this] { state_.playDemo(); });
    }
    stack->addWidget(doneRow_);

    connect(connect_, &QPushButton::clicked, this, [this] {
        // The state is refreshed before connected() is read, so the login item is turned on only
        // if the state reports a connection after the attempt.
        state_.setError(Installer::connect());
        state_.refresh();
        // Connecting here also turns on opening at login.
        if (state_.connected()) state_.setLaunchAtLogin(true);
    });
    connect(done_, &QPushButton::clicked, this, [this] {
        // Copying the whole record and changing one field keeps the other preferences as they are.
        // TrayAndWindows::start() shows this window for as long as the flag is unset.
        PrefsData d = prefs_.data();
        d.onboarded = true;
        prefs_.setData(d);
        if (close_) close_();
    });

    // Default buttons belong to dialogs in Qt; a plain window presses its own.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and the keypad's Enter are different keys in Qt, so each gets a shortcut.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Looked up at each press, so the same shortcuts follow the connection state.
            if (QPushButton* b = defaultButton()) b->click();
        });
    }

    // Connected once all the widgets exist, since syncFromModels uses them without null checks.
    // The direct call below fills in the first state, as the signal reports only later changes.
    connect(&state_, &AppState::changed, this, &WelcomeView::syncFromModels);
    setFixedWidth(kWidth);
    syncFromModels();
}

// Must choose by the same condition that shows the rows, or the keys would press a hidden button.
QPushButton* WelcomeView::defaultButton() const {
    return state_.connected() ? done_ : connect_;
}

void WelcomeView::syncFromModels() {
    const bool connected = state_.connected();
    title_->setText(connected ? QStringLiteral("You're all set")
                              : QStringLiteral("Welcome to Mothwatch"));
    text_->setText(QString::fromUtf8(connected ? kTextConnected : kTextBefore));
    const auto& error = state_.error();
    error_->setText(error ? QString::fromStdString(*error) : QString());
    // Hidden when there is no error, so that an empty label leaves no gap in the column.
    error_->setVisible(error.has_value());
    connectRow_->setVisible(!connected);
    doneRow_->setVisible(connected);
    defaultButton()->setFocus();
    // Comes last because the wrapped texts and the visible rows set above decide the height.
    fitHeightToContent(*this, kWidth);
}

} // namespace mw

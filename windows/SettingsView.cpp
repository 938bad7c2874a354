// SPDX-License-Identifier: MIT
#include "windows/SettingsView.h"

#include "core/Installer.h"
#include "model/Prefs.h"
#include "model/RemoteLinks.h"
#include "platform/ssh/SshLink.h"
#include "windows/AppState.h"

#include "platform/qt/FitHeight.h"
#include "platform/xdg/InstalledApp.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace mw {

namespace UI {

namespace {
// Builds the settings page and keeps it in step with Prefs, AppState and the remote links. A
// changed control writes to its model, and the models' change signals lead to syncFromModels,
// which puts the stored values back into the switches and the slider with their signals blocked,
// so the two directions cannot chase each other. It ends in syncRemotes, which rebuilds the
// machine rows when the list differs, refreshes their status and has fitToScreen set the window
// height. The UI helpers before the page supply the hand-painted switch, text colours, fonts and
// version text.
constexpr int kTrackWidth = 36;
constexpr int kTrackHeight = 20;
constexpr int kGap = 12;
} // namespace

// Expands sideways so the track sits at the right edge of the row; vertically the size hint is the
// least height, and wrapped text may ask for more. Being checkable is what makes the base class
// emit toggled, which the settings page listens to.
Switch::Switch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text);
}

// The width that keeps the label on one line: a 200-pixel label gives 200 + 12 + 36 = 248. The
// height is at least 24, so the 20-pixel track keeps 2 pixels above and below.
QSize Switch::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + kGap + kTrackWidth,
            std::max(kTrackHeight + 4, fm.height() + 4)};
}

QSize Switch::minimumSizeHint() const {
    return {kTrackWidth + kGap + 60, sizeHint().height()};
}

bool Switch::hasHeightForWidth() const {
    return true;
}

// The text width here must equal the one paintEvent draws into, or the reserved height would not
// fit the wrapped lines: at 300 pixels both come to 300 - 36 - 12 - 1 = 251. The rectangle's huge
// height leaves the number of lines open, and the lower bound of 1 keeps the width positive in a
// very narrow widget.
int Switch::heightForWidth(int width) const {
    // A label too long for the line wraps: it is never cut short.
    const QRect text = fontMetrics().boundingRect(
        QRect(0, 0, std::max(1, width - kTrackWidth - kGap - 1), 1 << 20), Qt::TextWordWrap,
        this->text());
    return std::max(sizeHint().height(), text.height() + 4);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF track(width() - kTrackWidth - 1, (height() - kTrackHeight) / 2.0, kTrackWidth,
                       kTrackHeight);
    const QRect textRect(0, 0, static_cast<int>(track.left()) - kGap, height());
    p.setPen(pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text());

    const QColor on = pal.color(QPalette::Highlight);
    QColor off = pal.color(QPalette::WindowText);
    off.setAlphaF(0.22f);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    // A 16-pixel knob with 2 pixels of track around it. In a widget 300 wide the track runs from
    // 263 to 299, so the knob starts at 265 when off and at 299 - 2 - 16 = 281 when on.
    const double knob = kTrackHeight - 4;
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush(QColor(255, 255, 255));
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        QColor ring = on;
        ring.setAlphaF(0.5f);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), kTrackHeight / 2.0 + 2,
                          kTrackHeight / 2.0 + 2);
    }
}

// Mixes 58 percent text colour with 42 percent background instead of using transparency, so the
// result is opaque. Black on white gives 0.42 per channel, a grey of about 107 out of 255.
QColor secondaryTextColor(const QPalette& palette) {
    const QColor fg = palette.color(QPalette::WindowText);
    const QColor bg = palette.color(QPalette::Window);
    const float k = 0.58f;
    return QColor::fromRgbF(fg.redF() * k + bg.redF() * (1 - k),
                            fg.greenF() * k + bg.greenF() * (1 - k),
                            fg.blueF() * k + bg.blueF() * (1 - k));
}

// Picks the red by the lightness of the window background, 0 to 255: below 128 counts as dark and
// gets the brighter red, so the text stands out on either.
QColor errorTextColor(const QPalette& palette) {
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    return dark ? QColor(255, 105, 97) : QColor(200, 30, 30);
}

QFont sizedFont(int pixelSize, bool bold) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/mothwatch/icons/%1.png").arg(size), QSize(size, size));
    return icon;
}

QString versionText() {
    // A build-tree or bare executable carries no release: it shows "dev".
    static const QString version = [] {
        const QString v = QString::fromUtf8(MW_VERSION);
        return InstalledApp::prefix() && !v.isEmpty() ? v : QStringLiteral("dev");
    }();
    return version;
}

} // namespace UI

namespace {

// Small, wrapping, muted text. The two error labels start from this and then replace the
// WindowText colour, the one a QLabel draws its text with.
QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(UI::sizedFont(11));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, UI::secondaryTextColor(pal));
    label->setPalette(pal);
    return label;
}

// A titled group of rows on a card, like the grouped forms of desktop settings.
class Section {
  public:
    // Only lays out widgets: they belong to Qt parents, so a Section can be a local of the
    // constructor and go out of scope while its card lives on. Adding the heading and card to
    // outer also moves them under the widget that outer lays out.
    Section(const QString& title, QVBoxLayout* outer, QWidget* parent) {
        auto* heading = new QLabel(title, parent);
        heading->setFont(UI::sizedFont(13, true));
        heading->setContentsMargins(4, 0, 0, 0);
        outer->addWidget(heading);
        outer->addSpacing(2);
        card_ = new QFrame(parent);
        card_->setObjectName(QStringLiteral("card"));
        // The selector names the card because style sheets reach child widgets too and QLabel is
        // itself a QFrame: a plain QFrame rule would put a border round the labels inside.
        card_->setStyleSheet(QStringLiteral("QFrame#card { background: palette(base); border: 1px "
                                            "solid palette(midlight); border-radius: 8px; }"));
        rows_ = new QVBoxLayout(card_);
        rows_->setContentsMargins(14, 10, 14, 10);
        rows_->setSpacing(8);
        outer->addWidget(card_);
        outer->addSpacing(12);
    }
    QWidget* card() const { return card_; }
    void add(QWidget* w) { rows_->addWidget(w); }
    void add(QLayout* l) { rows_->addLayout(l); }
    void separator() {
        auto* line = new QFrame(card_);
        line->setFixedHeight(1);
        line->setStyleSheet(QStringLiteral("background: palette(midlight); border: none;"));
        rows_->addWidget(line);
    }

  private:
    QFrame* card_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

// The state of a remote machine's link as a coloured dot; its "state"
// property names it ("connected", "connecting", "failed") for tests and
// accessibility.
class StateDot : public QWidget {
  public:
    explicit StateDot(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("remoteDot"));
        setFixedSize(10, 10);
    }
    void setState(ssh::Link::State state) {
        static const char* names[] = {"connecting", "connected", "failed"};
        // Indexed by the enumerator's value, so the names must stay in the order in which
        // ssh::Link::State declares its states.
        const char* name = names[static_cast<int>(state)];
        // The property is unset before the first call, so that call goes through even for
        // "connecting", the state the dot starts in; later calls with an unchanged state cost no
        // repaint.
        if (property("state").toString() == QLatin1String(name)) return;
        setProperty("state", QString::fromLatin1(name));
        setAccessibleName(QString::fromLatin1(name));
        state_ = state;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        switch (state_) {
        case ssh::Link::State::connected:
            p.setBrush(QColor(52, 199, 89));
            break;
        case ssh::Link::State::connecting:
            p.setBrush(QColor(255, 179, 0));
            break;
        case ssh::Link::State::failed:
            p.setBrush(UI::errorTextColor(palette()));
            break;
        }
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

  private:
    ssh::Link::State state_ = ssh::Link::State::connecting;
};

} // namespace

SettingsView::SettingsView(AppState& state, Prefs& prefs, std::function<void()> quit,
                           RemoteLinks* remotes, QWidget* parent)
    : QWidget(parent), state_(state), prefs_(prefs), quit_(std::move(quit)), remotes_(remotes) {
    // An absent callback falls back to ending the application's event loop, so the Quit button can
    // call quit_ without a check.
    if (!quit_) quit_ = [] { QCoreApplication::quit(); };
    // The content scrolls when the screen is too short for it.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(scroll);
    content_->setObjectName(QStringLiteral("content"));
    auto* windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->addWidget(scroll);
    auto* outer = new QVBoxLayout(content_);
    outer->setContentsMargins(20, 20, 20, 8);
    outer->setSpacing(4);

    // Claude Code
    Section claude(QStringLiteral("Claude Code"), outer, this);
    auto* connectionRow = new QHBoxLayout;
    connectionLabel_ = new QLabel(claude.card());
    connectionButton_ = new QPushButton(claude.card());
    connectionButton_->setMinimumWidth(110);
    connectionRow->addWidget(connectionLabel_, 1);
    connectionRow->addWidget(connectionButton_);
    claude.add(connectionRow);
    errorLabel_ = captionLabel(QString(), claude.card());
    {
        QPalette pal = errorLabel_->palette();
        pal.setColor(QPalette::WindowText, UI::errorTextColor(pal));
        errorLabel_->setPalette(pal);
    }
    errorLabel_->setObjectName(QStringLiteral("error"));
    claude.add(errorLabel_);
    claude.add(captionLabel(QStringLiteral("New Claude Code sessions pick up the connection. "
                                           "Sessions that are already open need restarting."),
                            claude.card()));
    connect(connectionButton_, &QPushButton::clicked, this, [this] {
        // The last state read decides the direction. The installer's answer goes to AppState,
        // where an absent one clears an older message; refresh then reads the settings file again
        // if it changed, so the label shows what is there and not what the click intended.
        state_.setError(state_.connected() ? Installer::disconnect() : Installer::connect());
        state_.refresh();
    });

    // Remote machines
    Section remote(QStringLiteral("Remote machines"), outer, this);
    remoteRows_ = new QWidget(remote.card());
    auto* rowsLayout = new QVBoxLayout(remoteRows_);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(8);
    remote.add(remoteRows_);
    remoteRows_->hide(); // until there is a machine
    auto* addRow = new QHBoxLayout;
    remoteField_ = new QLineEdit(remote.card());
    remoteField_->setPlaceholderText(QStringLiteral("user@host or an ~/.ssh/config alias"));
    remoteField_->setAccessibleName(QStringLiteral("Remote machine"));
    auto* addButton = new QPushButton(QStringLiteral("Add"), remote.card());
    addRow->addWidget(remoteField_, 1);
    addRow->addWidget(addButton);
    remote.add(addRow);
    remoteError_ = captionLabel(QString(), remote.card());
    {
        QPalette pal = remoteError_->palette();
        pal.setColor(QPalette::WindowText, UI::errorTextColor(pal));
        remoteError_->setPalette(pal);
    }
    remoteError_->setObjectName(QStringLiteral("remoteError"));
    // The message can quote what was typed, and markup in it must not be interpreted.
    remoteError_->setTextFormat(Qt::PlainText);
    remoteError_->hide();
    remote.add(remoteError_);
    remote.add(captionLabel(
        QStringLiteral("Agents on machines you reach with ssh (a key, no password). There: "
                       "install mothwatch-cli, run mothwatch connect."),
        remote.card()));
    connect(addButton, &QPushButton::clicked, this, &SettingsView::addRemote);
    connect(remoteField_, &QLineEdit::returnPressed, this, &SettingsView::addRemote);
    // textEdited comes from typing only, not from the clear() in addRemote. The first keystroke
    // after a refusal removes the message and gives its height back; with none shown, typing costs
    // no new measurement.
    connect(remoteField_, &QLineEdit::textEdited, this, [this] {
        if (remoteError_->isHidden()) return;
        remoteError_->hide();
        fitToScreen();
    });
    // Without links the page still lists and edits the machines, but shows no status for them.
    if (remotes_) connect(remotes_, &RemoteLinks::changed, this, &SettingsView::syncRemotes);

    // Alerts
    Section alerts(QStringLiteral("Alerts"), outer, this);
    doneSound_ = new UI::Switch(QStringLiteral("Chime when an agent finishes"), alerts.card());
    needsSound_ = new UI::Switch(QStringLiteral("Ping when an agent needs you"), alerts.card());
    glow_ = new UI::Switch(QStringLiteral("Green glow around the screen when an agent finishes"),
                           alerts.card());
    alertWhenLooking_ = new UI::Switch(
        QStringLiteral("Alert me even when I\u2019m looking at the agent"), alerts.card());
    silentInDoNotDisturb_ =
        new UI::Switch(QStringLiteral("Silent while Do Not Disturb is on"), alerts.card());
    alerts.add(doneSound_);
    alerts.separator();
    alerts.add(needsSound_);
    alerts.separator();
    alerts.add(glow_);
    alerts.separator();
    alerts.add(alertWhenLooking_);
    alerts.add(captionLabel(
        QStringLiteral("Looking: the agent\u2019s terminal is the active window (and, in tmux, "
                       "its pane is the one shown). Without this, no chime or ping then."),
        alerts.card()));
    alerts.separator();
    alerts.add(silentInDoNotDisturb_);
    alerts.add(captionLabel(QStringLiteral("No chime or ping while your desktop holds back "
                                           "notifications. The pill and the glow still show."),
                            alerts.card()));
    alerts.separator();
    auto* demoRow = new QHBoxLayout;
    auto* demo = new QPushButton(QStringLiteral("Play Demo"), alerts.card());
    demoRow->addWidget(demo);
    demoRow->addStretch(1);
    alerts.add(demoRow);
    // Copies the whole preferences at the moment of the toggle, changes the one field and stores
    // the copy, so the other fields keep their current values. The member pointer lets one handler
    // serve all five switches on this card.
    auto bindSwitch = [this](UI::Switch* sw, bool PrefsData::*field) {
        connect(sw, &QAbstractButton::toggled, this, [this, field](bool on) {
            PrefsData d = prefs_.data();
            d.*field = on;
            prefs_.setData(d);
        });
    };
    bindSwitch(doneSound_, &PrefsData::doneSound);
    bindSwitch(needsSound_, &PrefsData::needsSound);
    bindSwitch(glow_, &PrefsData::glow);
    bindSwitch(alertWhenLooking_, &PrefsData::alertWhenLooking);
    bindSwitch(silentInDoNotDisturb_, &PrefsData::silentInDoNotDisturb);
    connect(demo, &QPushButton::clicked, this, [this] { state_.playDemo(); });

    // Appearance
    Section appearance(QStringLiteral("Appearance"), outer, this);
    auto* darkenRow = new QHBoxLayout;
    darkenRow->setSpacing(16);
    darkenRow->addWidget(new QLabel(QStringLiteral("Darken"), appearance.card()));
    tint_ = new QSlider(Qt::Horizontal, appearance.card());
    // Fine enough to read as continuous; the right end is exactly 0.8.
    tint_->setRange(0, 800);
    // In slider units of a thousandth: a single step moves by 0.01, a page step by 0.1.
    tint_->setSingleStep(10);
    tint_->setPageStep(100);
    tint_->setAccessibleName(QStringLiteral("Darken"));
    darkenRow->addWidget(tint_, 1);
    appearance.add(darkenRow);
    appearance.add(captionLabel(
        QStringLiteral(
            "Adds a dark wash behind the text, for when the pill sits over a bright page."),
        appearance.card()));
    connect(tint_, &QSlider::valueChanged, this, [this](int value) {
        PrefsData d = prefs_.data();
        d.tint = value / 1000.0;
        prefs_.setData(d);
    });

    // General
    Section general(QStringLiteral("General"), outer, this);
    launchAtLogin_ = new UI::Switch(QStringLiteral("Open Mothwatch at login"), general.card());
    general.add(launchAtLogin_);
    general.separator();
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(new QLabel(QStringLiteral("Version"), general.card()), 1);
    auto* version = new QLabel(UI::versionText(), general.card());
    version->setObjectName(QStringLiteral("version"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    {
        QPalette pal = version->palette();
        pal.setColor(QPalette::WindowText, UI::secondaryTextColor(pal));
        version->setPalette(pal);
    }
    versionRow->addWidget(version);
    general.add(versionRow);
    general.separator();
    auto* quitRow = new QHBoxLayout;
    auto* quitButton = new QPushButton(QStringLiteral("Quit Mothwatch"), general.card());
    quitRow->addWidget(quitButton);
    quitRow->addStretch(1);
    general.add(quitRow);
    general.add(captionLabel(
        QStringLiteral("Mothwatch keeps running in the background after you close this window. To "
                       "come back here without the tray icon, open Mothwatch from your "
                       "application menu again."),
        general.card()));
    connect(launchAtLogin_, &QAbstractButton::toggled, this, [this](bool on) {
        // AppState keeps the message of a failed change, and it shows in the error label of the
        // Claude Code card, which also serves the connection.
        state_.setLaunchAtLogin(on);
        // Show the real state, so a refused change flips back.
        syncFromModels();
    });
    connect(quitButton, &QPushButton::clicked, this, [this] { quit_(); });

    connect(&state_, &AppState::changed, this, &SettingsView::syncFromModels);
    connect(&prefs_, &Prefs::dataChanged, this, &SettingsView::syncFromModels);
    scroll->setWidget(content_);
    setFixedWidth(kWidth);
    // Comes last because it touches the labels, switches, slider and remote rows, which must exist
    // by now.
    syncFromModels();
}

// The height is that of the content, limited by the screen and never under 240. With 1040 pixels
// free the room is 992: content of 700 gets 700, content of 1300 gets 992 and scrolls. With no
// screen known, the content's own height is used.
void SettingsView::fitToScreen() {
    const int needed = contentHeight(*content_, kWidth);
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // Room for the window's title bar and frame within the free area.
    constexpr int kFrame = 48;
    const int room = screen ? screen->availableGeometry().height() - kFrame : needed;
    setFixedHeight(std::max(240, std::min(needed, room)));
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The native window is there by the time of the show event, which is why the connection is
    // made here and not in the constructor. The event comes at each showing, and UniqueConnection
    // keeps the connections from adding up; it needs a member function as the slot, as it does not
    // work with a lambda.
    if (QWindow* window = windowHandle())
        connect(window, &QWindow::screenChanged, this, &SettingsView::fitToScreen,
                Qt::UniqueConnection);
    fitToScreen();
}

void SettingsView::syncFromModels() {
    const bool connected = state_.connected();
    connectionLabel_->setText(connected ? QStringLiteral("Connected")
                                        : QStringLiteral("Not connected"));
    connectionButton_->setText(connected ? QStringLiteral("Disconnect")
                                         : QStringLiteral("Connect"));
    const auto& error = state_.error();
    errorLabel_->setText(error ? QString::fromStdString(*error) : QString());
    errorLabel_->setVisible(error.has_value());

    const PrefsData& d = prefs_.data();
    const auto set = [](QAbstractButton* b, bool on) {
        // Without the block setChecked would emit toggled, and the handler would store the value
        // again or, for the login switch, change the autostart entry.
        const QSignalBlocker block(b);
        b->setChecked(on);
    };
    set(doneSound_, d.doneSound);
    set(needsSound_, d.needsSound);
    set(glow_, d.glow);
    set(alertWhenLooking_, d.alertWhenLooking);
    set(silentInDoNotDisturb_, d.silentInDoNotDisturb);
    set(launchAtLogin_, state_.launchAtLogin());
    {
        const QSignalBlocker block(tint_);
        // Only move the handle when the stored value is elsewhere, so a drag is
        // never pulled back by rounding.
        const int value = static_cast<int>(std::lround(d.tint * 1000.0));
        // Rounding matters before this comparison: a product a hair under 570 would otherwise be
        // cut to 569 and move the handle by one step.
        if (value != tint_->value()) tint_->setValue(value);
    }
    // Last, since it ends in fitToScreen, which has to measure the error label shown or hidden
    // above.
    syncRemotes();
}

void SettingsView::addRemote() {
    const QString text = remoteField_->text().trimmed();
    QString refusal = ssh::Link::refusal(text);
    PrefsData d = prefs_.data();
    const std::string destination = text.toStdString();
    // Exact comparison after trimming: an alias and the user@host it stands for count as two
    // machines. Equal entries are kept out because status is looked up by destination and Remove
    // erases all that match.
    if (refusal.isEmpty() &&
        std::find(d.remotes.begin(), d.remotes.end(), destination) != d.remotes.end())
        refusal = QStringLiteral("%1 is already in the list").arg(text);
    if (!refusal.isEmpty()) {
        remoteError_->setText(refusal);
        remoteError_->show();
        fitToScreen();
        return;
    }
    remoteError_->hide();
    remoteField_->clear();
    d.remotes.push_back(destination);
    // Adds no row itself: the stored list comes back through dataChanged, and syncRemotes builds
    // the row.
    prefs_.setData(d);
}

void SettingsView::syncRemotes() {
    const std::vector<std::string>& list = prefs_.data().remotes;
    // Rows are rebuilt only for a different list; other preference changes and status reports
    // leave the widgets in place.
    if (list != shownRemotes_) {
        shownRemotes_ = list;
        auto* rows = static_cast<QVBoxLayout*>(remoteRows_->layout());
        // findChildren returns a finished list, so deleting does not disturb the loop. The rows go
        // at once and not by deleteLater, as the loop further down finds rows by the same name and
        // would still meet the old ones.
        for (QWidget* row : remoteRows_->findChildren<QWidget*>(QStringLiteral("remote"),
                                                                Qt::FindDirectChildrenOnly))
            delete row;
        for (const std::string& destination : list) {
            auto* row = new QWidget(remoteRows_);
            row->setObjectName(QStringLiteral("remote"));
            row->setProperty("destination", QString::fromStdString(destination));
            auto* grid = new QGridLayout(row);
            grid->setContentsMargins(0, 0, 0, 0);
            grid->setHorizontalSpacing(8);
            grid->setVerticalSpacing(0);
            auto* dot = new StateDot(row);
            auto* name = new QLabel(QString::fromStdString(destination), row);
            name->setTextFormat(Qt::PlainText);
            name->setObjectName(QStringLiteral("remoteName"));
            // What the remote or ssh says is untrusted: shown as plain text.
            auto* line = captionLabel(QString(), row);
            line->setTextFormat(Qt::PlainText);
            line->setObjectName(QStringLiteral("remoteStatus"));
            auto* remove = new QPushButton(QStringLiteral("Remove"), row);
            remove->setAccessibleName(QStringLiteral("Remove %1").arg(name->text()));
            grid->addWidget(dot, 0, 0, Qt::AlignCenter);
            grid->addWidget(name, 0, 1);
            grid->addWidget(line, 1, 1);
            grid->addWidget(remove, 0, 2, 2, 1, Qt::AlignVCenter);
            grid->setColumnStretch(1, 1);
            // Takes its own copy of the string, as the loop variable refers into the preferences'
            // list.
            connect(remove, &QPushButton::clicked, this, [this, destination] {
                PrefsData d = prefs_.data();
                std::erase(d.remotes, destination);
                prefs_.setData(d);
            });
            rows->addWidget(row);
            // Measured at once below, not when the layout would show it.
            row->show();
        }
        remoteRows_->setVisible(!list.empty());
    }
    // Runs at every call, also with an unchanged list, because a machine's state can change while
    // the list stays the same.
    for (QWidget* row : remoteRows_->findChildren<QWidget*>(QStringLiteral("remote"),
                                                            Qt::FindDirectChildrenOnly)) {
        const std::string destination = row->property("destination").toString().toStdString();
        const auto status = remotes_ ? remotes_->status(destination) : std::nullopt;
        // StateDot has no Q_OBJECT macro, so findChild cannot search for its type; the object
        // name, which StateDot gives itself, makes the cast hold.
        auto* dot = static_cast<StateDot*>(row->findChild<QWidget*>(QStringLiteral("remoteDot")));
        auto* line = row->findChild<QLabel*>(QStringLiteral("remoteStatus"));
        dot->setVisible(status.has_value());
        line->setVisible(status.has_value());
        if (!status) continue;
        dot->setState(status->state);
        line->setText(RemoteLinks::statusLine(*status));
    }
    update();
    fitToScreen();
}

} // namespace mw

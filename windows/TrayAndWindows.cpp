// SPDX-License-Identifier: MIT
#include "windows/TrayAndWindows.h"

#include "core/Installer.h"
#include "core/Status.h"
#include "model/Prefs.h"
#include "platform/dbus/ColorScheme.h"
#include "platform/x11/Connection.h"
#include "platform/x11/Tray.h"
#include "windows/AppState.h"
#include "windows/SettingsView.h"
#include "windows/TrayLook.h"
#include "windows/WelcomeView.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QIconEngine>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>

static void initUiResources() {
    Q_INIT_RESOURCE(mothwatch_ui);
}

namespace mw {

namespace {

const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
// How long to wait for a StatusNotifierItem host before settling for the
// XEmbed tray (which picks up a host that appears later by itself).
constexpr int kTrayHostWaitMs = 5000;
// The watcher registers before its host does; give the host a moment.
constexpr int kAfterWatcherMs = 500;
// A tray paints its panel behind an icon it has just taken in a moment later.
constexpr int kAfterEmbedMs = 300;

QString rectText(const QRect& r) {
    return QStringLiteral("(%1, %2, %3, %4)")
        .arg(QString::number(r.x()), QString::number(r.y()), QString::number(r.width()),
             QString::number(r.height()));
}

// The cup in one colour, at whatever size a host asks for, under the name of
// the symbolic icon (which Qt hands to StatusNotifierItem hosts).
class CupIconEngine final : public QIconEngine {
  public:
    explicit CupIconEngine(const QColor& color) : color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const int side = std::min(rect.width(), rect.height());
        const double dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QImage cup = TrayAndWindows::drawCup(static_cast<int>(std::lround(side * dpr)), color_);
        if (cup.isNull()) return;
        cup.setDevicePixelRatio(dpr);
        painter->drawImage(QPointF(rect.x() + (rect.width() - side) / 2.0,
                                   rect.y() + (rect.height() - side) / 2.0),
                           cup);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return QPixmap::fromImage(
            TrayAndWindows::drawCup(std::min(size.width(), size.height()), color_));
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    }
    QString iconName() override { return QString::fromLatin1(TrayAndWindows::symbolicIconName); }
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("mothwatch-cup"); }
    QIconEngine* clone() const override { return new CupIconEngine(color_); }

  private:
    QColor color_;
};

// Qt's XEmbed tray icon: a window of its own, which the tray reparents.
QWidget* xembedIconWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("QSystemTrayIconSys")) return w;
    return nullptr;
}

} // namespace

TrayAndWindows::TrayAndWindows(AppState& state, Prefs& prefs, QObject* parent)
    : QObject(parent), state_(state), prefs_(prefs) {
    initUiResources();
}

TrayAndWindows::TrayAndWindows(QObject* parent)
    : TrayAndWindows(AppState::shared(), Prefs::shared(), parent) {}

TrayAndWindows::~TrayAndWindows() {
    delete settingsWindow_;
    delete welcomeWindow_;
}

QImage TrayAndWindows::drawCup(int size, const QColor& color) {
    if (size <= 0) return {};
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    if (img.isNull()) return {};
    img.fill(Qt::transparent);
    QPainter p(&img);
    if (!p.isActive()) return {};
    p.setRenderHint(QPainter::Antialiasing);
    // The cup of the application icon, in its 256-unit grid, cropped to the
    // cup, handle and saucer (x 50..210, y 67..227) and centered.
    const double scale = size / 160.0;
    p.scale(scale, scale);
    p.translate(-50, -67);
    QPainterPath body;
    body.moveTo(70, 96);
    body.lineTo(166, 96);
    body.lineTo(166, 122);
    body.cubicTo(166, 152, 146, 174, 118, 174);
    body.cubicTo(90, 174, 70, 152, 70, 122);
    body.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(body);
    p.drawRoundedRect(QRectF(54, 182, 128, 16), 8, 8);
    QPainterPath handle;
    handle.moveTo(166, 106);
    handle.cubicTo(190, 104, 200, 114, 200, 126);
    handle.cubicTo(200, 141, 187, 150, 162, 147);
    p.setBrush(Qt::NoBrush);
    // Thicker than the large icon's handle, so it survives 16 px.
    p.setPen(QPen(color, 15, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(handle);
    p.end();
    return img;
}

QIcon TrayAndWindows::letterIcon(const QColor& color) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        QFont f = QApplication::font();
        f.setBold(true);
        f.setPixelSize(size * 3 / 4);
        p.setFont(f);
        p.setPen(color);
        p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("M"));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QIcon TrayAndWindows::cupIcon(const QColor& color) {
    if (drawCup(16, color).isNull()) return letterIcon(color);
    return QIcon(new CupIconEngine(color));
}

void TrayAndWindows::start() {
    if (started_) return;
    started_ = true;

    menu_ = std::make_unique<QMenu>();
    settingsAction_ =
        menu_->addAction(QStringLiteral("Settings…"), this, &TrayAndWindows::showSettings);
    settingsAction_->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
    demoAction_ = menu_->addAction(QStringLiteral("Play Demo"), this, &TrayAndWindows::playDemo);
    menu_->addSeparator();
    quitAction_ = menu_->addAction(QStringLiteral("Quit Mothwatch"), this, &TrayAndWindows::quit);
    quitAction_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    menu_->installEventFilter(this);

    // Qt chooses between a StatusNotifierItem and the XEmbed tray once per
    // process, when the first icon is made: make it when a host is there.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool sni = bus.isConnected() && bus.interface() &&
                     bus.interface()->isServiceRegistered(kWatcher).value();
    if (sni || !bus.isConnected() || X11::systemTrayPresent()) {
        createTrayIcon();
    } else {
        auto* watcher =
            new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this, watcher] {
            watcher->deleteLater();
            QTimer::singleShot(kAfterWatcherMs, this, [this] {
                if (!trayIcon_) createTrayIcon();
            });
        });
        QTimer::singleShot(kTrayHostWaitMs, this, [this] {
            if (!trayIcon_) createTrayIcon();
        });
    }
    qApp->installEventFilter(this);

    QTimer::singleShot(3000, this, [this] { mwLog(trayReport().toStdString()); });

    state_.refresh();
    // Re-write the hook entries for this executable; the result shows later.
    if (state_.connected()) (void)Installer::connect();

    if (!prefs_.data().onboarded) showWelcome();
}

void TrayAndWindows::createTrayIcon() {
    // Before the icon: its colour follows the desktop's scheme and, on an
    // XEmbed tray, the panel behind it.
    colorScheme_ = new ColorSchemeWatcher(this);
    connect(colorScheme_, &ColorSchemeWatcher::changed, this, &TrayAndWindows::updateTrayIcon);
    trayWatcher_ = new X11::TrayWatcher(this);
    connect(trayWatcher_, &X11::TrayWatcher::trayColorsChanged, this,
            &TrayAndWindows::updateTrayIcon);
    connect(trayWatcher_, &X11::TrayWatcher::embedded, this, [this](quint32 window) {
        const QWidget* icon = xembedIconWindow();
        if (icon && icon->internalWinId() == window)
            QTimer::singleShot(kAfterEmbedMs, this, &TrayAndWindows::sampleTrayPanel);
    });

    trayIcon_ = new QSystemTrayIcon(this);
    updateTrayIcon();
    trayIcon_->setToolTip(QStringLiteral("Mothwatch"));
    trayIcon_->setContextMenu(menu_.get());
    // A left click opens the same menu, as a menu bar item does.
    connect(trayIcon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger && trayIcon_)
                    menu_->popup(trayIcon_->geometry().isEmpty()
                                     ? QCursor::pos()
                                     : trayIcon_->geometry().bottomLeft());
            });
    trayIcon_->show();
    sampleTrayPanel(); // in case the tray took the icon in at once
    emit trayIconCreated();
}

void TrayAndWindows::updateTrayIcon() {
    if (!trayIcon_) return;
    TrayLook::PanelHints hints;
    if (xembedIconWindow()) {
        hints.foreground = X11::systemTrayForeground();
        hints.background = trayPanel_;
    }
    hints.scheme = colorScheme_ ? colorScheme_->scheme() : std::nullopt;
    hints.paletteWindow = QGuiApplication::palette().color(QPalette::Window);
    hints.gnome = qgetenv("XDG_CURRENT_DESKTOP").contains("GNOME");
    const QColor color = TrayLook::cupColor(hints);
    if (color == cupColor_ && !trayIcon_->icon().isNull()) return;
    cupColor_ = color;
    trayIcon_->setIcon(cupIcon(color));
}

void TrayAndWindows::sampleTrayPanel() {
    const QWidget* icon = xembedIconWindow();
    if (!icon || !icon->internalWinId()) return;
    const auto panel =
        TrayLook::panelColor(X11::embedderImage(static_cast<std::uint32_t>(icon->internalWinId())));
    if (!panel) return;
    trayPanel_ = panel;
    updateTrayIcon();
}

bool TrayAndWindows::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) updateTrayIcon();
    // The menu's shortcuts also work while the menu is open: Qt matches an
    // action's shortcut only in the windows the action was added to, and an
    // open popup menu is none of them.
    if (watched == menu_.get() && event->type() == QEvent::KeyPress) {
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        for (QAction* action : menu_->actions()) {
            if (action->shortcut().isEmpty() ||
                action->shortcut().matches(pressed) != QKeySequence::ExactMatch)
                continue;
            menu_->close();
            action->trigger();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QString TrayAndWindows::trayReport() const {
    if (!trayIcon_) return QStringLiteral("menu bar: no button");
    const QRect frame = trayIcon_->geometry();
    const QScreen* screen = frame.isEmpty() ? nullptr : QGuiApplication::screenAt(frame.center());
    const QRect screenFrame = screen ? screen->geometry() : QRect();
    const bool onscreen = trayIcon_->isVisible() && screen != nullptr;
    const QString os = QSysInfo::prettyProductName() + QStringLiteral(" (") +
                       QSysInfo::kernelType() + QStringLiteral(" ") + QSysInfo::kernelVersion() +
                       QStringLiteral(")");
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("menu bar: os ") + os + QStringLiteral(", image ") +
           flag(!trayIcon_->icon().isNull()) + QStringLiteral(", isVisible ") +
           flag(trayIcon_->isVisible()) + QStringLiteral(", frame ") + rectText(frame) +
           QStringLiteral(", screen ") + rectText(screenFrame) + QStringLiteral(", onscreen ") +
           flag(onscreen) + QStringLiteral(", screens ") +
           QString::number(QGuiApplication::screens().size());
}

QWidget* TrayAndWindows::makeWindow(QWidget* view, const QString& title) {
    // Titled and closable only; a tool window keeps it out of the taskbar.
    view->setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowCloseButtonHint);
    view->setWindowTitle(title);
    view->setWindowIcon(UI::applicationIcon());
    view->setAttribute(Qt::WA_DeleteOnClose, false);
    // The menu's shortcuts also work while one of the windows has the focus.
    if (settingsAction_) view->addAction(settingsAction_);
    if (quitAction_) view->addAction(quitAction_);
    view->ensurePolished();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        const QSize size = view->size();
        view->move(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2);
    }
    return view;
}

void TrayAndWindows::showSettings() {
    state_.refresh();
    if (!settingsWindow_)
        settingsWindow_ = makeWindow(new SettingsView(
                                         state_, prefs_, [this] { quit(); }, remotes_),
                                     QStringLiteral("Mothwatch Settings"));
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void TrayAndWindows::showWelcome() {
    if (!welcomeWindow_) {
        QPointer<TrayAndWindows> self(this);
        welcomeWindow_ = makeWindow(new WelcomeView(state_, prefs_,
                                                    [self] {
                                                        if (self && self->welcomeWindow_)
                                                            self->welcomeWindow_->close();
                                                    }),
                                    QStringLiteral("Welcome to Mothwatch"));
    }
    welcomeWindow_->show();
    welcomeWindow_->raise();
    welcomeWindow_->activateWindow();
}

void TrayAndWindows::playDemo() {
    state_.playDemo();
}

void TrayAndWindows::quit() {
    QCoreApplication::quit();
}

} // namespace mw

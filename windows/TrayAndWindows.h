// SPDX-License-Identifier: MIT
#pragma once
// The tray icon with its menu, and the settings and welcome windows, created
// at their first showing and kept (closing only hides them). The tray icon is
// a QSystemTrayIcon: a StatusNotifierItem on D-Bus or an XEmbed tray icon.
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>
#include <optional>

class QAction;
class QMenu;
class QPalette;

namespace mw {

class AppState;
class ColorSchemeWatcher;
class Prefs;
class RemoteLinks;
namespace X11 {
class TrayWatcher;
}

class TrayAndWindows : public QObject {
    Q_OBJECT
  public:
    TrayAndWindows(AppState& state, Prefs& prefs, QObject* parent = nullptr);
    explicit TrayAndWindows(QObject* parent = nullptr); // the shared models
    ~TrayAndWindows() override;

    // Creates the tray icon and its menu, then runs the first-run checks:
    // re-writes the hooks when already connected, shows the welcome window
    // while not onboarded. Call once.
    void start();
    // The links whose states the settings window shows; set before it opens.
    void setRemoteLinks(RemoteLinks* remotes) { remotes_ = remotes; }
    void showSettings();
    void showWelcome();
    void playDemo();
    void quit();

    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    QMenu* menu() const { return menu_.get(); }
    QWidget* settingsWindow() const { return settingsWindow_; }
    QWidget* welcomeWindow() const { return welcomeWindow_; }

    // The diagnostic line written 3 s after start.
    QString trayReport() const;

    // The monochrome cup, `size` pixels square, in `color`.
    static QImage drawCup(int size, const QColor& color);
    // The tray icon: the cup in `color`, named after the symbolic icon
    // installed in the hicolor theme, so hosts that show icons by name
    // recolour that one to fit their panel; the letter "M" when the cup
    // cannot be drawn.
    static QIcon cupIcon(const QColor& color);
    static QIcon letterIcon(const QColor& color);
    static constexpr const char* symbolicIconName = "mothwatch-symbolic";

  signals:
    // The tray icon exists (it may be created after start, once a tray host
    // is on the bus).
    void trayIconCreated();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void createTrayIcon();
    // Draws the cup again if what is known about the panel calls for
    // another colour.
    void updateTrayIcon();
    // The panel's colour behind an XEmbed icon, read once the tray shows it.
    void sampleTrayPanel();
    QWidget* makeWindow(QWidget* view, const QString& title);

    AppState& state_;
    Prefs& prefs_;
    RemoteLinks* remotes_ = nullptr;
    QPointer<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<QMenu> menu_;
    QAction* settingsAction_ = nullptr;
    QAction* demoAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    QPointer<QWidget> settingsWindow_;
    QPointer<QWidget> welcomeWindow_;
    ColorSchemeWatcher* colorScheme_ = nullptr;
    X11::TrayWatcher* trayWatcher_ = nullptr;
    std::optional<QColor> trayPanel_; // behind an XEmbed icon
    QColor cupColor_;
    bool started_ = false;
};

} // namespace mw

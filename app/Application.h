// SPDX-License-Identifier: MIT
#pragma once
// The application: the delegate that builds the floating panel carrying the
// pill at the top center of the primary screen, keeps it there and on top,
// lets clicks through everywhere but the pill's hit areas, and starts the model.
#include "model/PillModel.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <memory>
#include <vector>

namespace mw {

class GlowController;
class PillView;
class RemoteLinks;
namespace X11 {
class RootWatcher;
}

// The panel: a frameless, translucent, never-focused tool window, 760 x 120,
// above other windows and on every workspace. It hosts the PillView.
class HUDPanel : public QWidget {
    Q_OBJECT
  public:
    explicit HUDPanel(HUDModel& model, QWidget* parent = nullptr);
    PillView* pill() const { return pill_; }

  private:
    PillView* pill_ = nullptr;
};

// The application delegate, a name from the Cocoa world: here a plain QObject
// that the module's entry point makes once the QApplication exists and keeps
// for the life of the process; the entry calls applicationDidFinishLaunching()
// once the event loop runs.
class AppDelegate : public QObject {
    Q_OBJECT
  public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence; call once the event loop runs.
    void applicationDidFinishLaunching();
    // Moves the panel to the top center of the primary screen.
    void place();
    // Applies the click-through rule as the panel's input region (and asks for
    // blur behind the pill where the compositor offers it).
    void updateClickThrough();

    HUDModel& model() { return *model_; }
    HUDPanel* panel() const { return panel_; }
    RemoteLinks& remotes() { return *remotes_; }

  private:
    // Before the model, which reads it, so it goes after the model.
    std::unique_ptr<RemoteLinks> remotes_;
    std::unique_ptr<HUDModel> model_;
    QPointer<HUDPanel> panel_;
    GlowController* glow_ = nullptr;
    X11::RootWatcher* watcher_ = nullptr;
    std::vector<QRect> blur_; // the blur-behind region last asked for
};

} // namespace mw

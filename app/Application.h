// SPDX-License-Identifier: MIT
#pragma once
// The application: the object that builds the floating panel carrying the
// pill at the top center of the primary screen, keeps it there and on top,
// lets clicks through everywhere but the pill's hit areas, and starts the model.
#include "model/PillModel.h"

#include <QObject>
#include <QPointer>
#include <memory>

namespace mw {

class GlowController;
class Navigator;
class PanelWindow;
class PillView;
class RemoteLinks;
namespace X11 {
class RootWatcher;
}

// The owner of the panel, the model, the glow and the remote links: the
// module's entry point makes it once the QApplication exists and keeps it for
// the life of the process, and calls start() once the event loop runs.
//
// The panel is a space of 760 x 120 points at the top center of the primary
// screen (below a top panel of the desktop), in which the pill and the bars
// and chips under it draw. Two windows show it: one the pill, one the bars
// and chips, each only as large as what it draws and takes clicks on, and
// unmapped when that is nothing.
class Application : public QObject {
    Q_OBJECT
  public:
    explicit Application(QObject* parent = nullptr);
    ~Application() override;

    // The launch sequence; call once the event loop runs.
    void start();
    // Moves the panel to the top center of the primary screen.
    void place();
    // Fits the windows to what the pill, bars and chips draw and take clicks
    // on (and asks for blur behind the pill where the compositor offers it).
    void updateWindows();
    // Puts the panel's windows back on top of every other window.
    void raiseWindows();

    PillModel& model() { return *model_; }
    PillView* pill() const { return pill_; }
    RemoteLinks& remotes() { return *remotes_; }

  private:
    // Before the model, which reads it, so it goes after the model.
    std::unique_ptr<RemoteLinks> remotes_;
    // Likewise: it answers the model, and waits for its work when it goes.
    std::unique_ptr<Navigator> navigator_;
    std::unique_ptr<PillModel> model_;
    QPointer<PanelWindow> pillWindow_;
    QPointer<PanelWindow> othersWindow_;
    PillView* pill_ = nullptr; // owned by its window
    GlowController* glow_ = nullptr;
    X11::RootWatcher* watcher_ = nullptr;
    // Beyond the hit areas, how far the windows reach: the shadow where the
    // input shape is honoured, the hit margin alone under Wayland.
    double reach_ = 0;
};

} // namespace mw

// SPDX-License-Identifier: MIT
#pragma once
// The application: the object that builds the floating panel carrying the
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
class PillPanel : public QWidget {
    Q_OBJECT
  public:
    explicit PillPanel(PillModel& model, QWidget* parent = nullptr);
    PillView* pill() const { return pill_; }

  private:
    PillView* pill_ = nullptr;
};

// The owner of the panel, the model, the glow and the remote links: the
// module's entry point makes it once the QApplication exists and keeps it for
// the life of the process, and calls start() once the event loop runs.
class Application : public QObject {
    Q_OBJECT
  public:
    explicit Application(QObject* parent = nullptr);
    ~Application() override;

    // The launch sequence; call once the event loop runs.
    void start();
    // Moves the panel to the top center of the primary screen.
    void place();
    // Applies the click-through rule as the panel's input region (and asks for
    // blur behind the pill where the compositor offers it).
    void updateClickThrough();

    PillModel& model() { return *model_; }
    PillPanel* panel() const { return panel_; }
    RemoteLinks& remotes() { return *remotes_; }

  private:
    // Before the model, which reads it, so it goes after the model.
    std::unique_ptr<RemoteLinks> remotes_;
    std::unique_ptr<PillModel> model_;
    QPointer<PillPanel> panel_;
    GlowController* glow_ = nullptr;
    X11::RootWatcher* watcher_ = nullptr;
    std::vector<QRect> blur_; // the blur-behind region last asked for
};

} // namespace mw

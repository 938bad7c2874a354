// SPDX-License-Identifier: MIT
#pragma once
// Runs the desktop's side of the pill's click and alerts off the UI thread:
// going to an agent (at most one second, then given up, with one log line),
// finding where a click would go (for the tooltip and label), and what the
// desktop says when an alert comes (the user looks at the agent, Do Not
// Disturb). Answers come back on the navigator's own thread, and not at all
// once the context object given is gone.
#include "model/Reach.h"

#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>

namespace mw {

class Navigator : public QObject {
    Q_OBJECT
  public:
    explicit Navigator(std::unique_ptr<Desktop::Means> means,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(1000),
                       QObject* parent = nullptr);
    // Waits for work under way (each piece ends by its deadline).
    ~Navigator() override;

    // `time`: the click's X server time (0: now). `done`, when given, gets
    // the outcome.
    void go(const Reach::Where& where, std::uint32_t time, QObject* context = nullptr,
            std::function<void(const Reach::Outcome&)> done = {});
    void find(const Reach::Where& where, QObject* context,
              std::function<void(const Reach::Destination&)> done);
    void surroundings(const Reach::Where& where, QObject* context,
                      std::function<void(const Reach::Surroundings&)> done);

    // The log line of a click's outcome.
    static std::string logLine(const Reach::Outcome& outcome);

  private:
    std::shared_ptr<Desktop::Means> means_;
    std::chrono::milliseconds limit_;
    QThreadPool clicks_; // a click never waits behind a look
    QThreadPool looks_;
};

} // namespace mw

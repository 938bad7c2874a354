// SPDX-License-Identifier: MIT
#pragma once
// The running application's side of the reopen request: the D-Bus signal a
// second start posts on the session bus (see platform/dbus/Reopen.h).
// Anyone on the bus can send it, as often as they like: a burst of signals
// makes one request at once and at most one more per kMergeMs after it.
#include <QObject>
#include <QTimer>

namespace mw {

class ReopenListener : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMergeMs = 500;

    // Subscribes at once; without a session bus it stays silent.
    explicit ReopenListener(QObject* parent = nullptr);
    bool listening() const { return listening_; }

  signals:
    void reopen();

  private slots:
    void onSignal();

  private:
    void quietEnded();

    bool listening_ = false;
    QTimer quiet_;        // runs for kMergeMs after each reopen()
    bool merged_ = false; // signals came while it ran
};

} // namespace mw

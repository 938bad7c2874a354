// SPDX-License-Identifier: MIT
#pragma once
// The running application's side of the reopen request: the D-Bus signal a
// second start posts on the session bus (see platform/dbus/Reopen.h).
#include <QObject>

namespace mw {

class ReopenListener : public QObject {
    Q_OBJECT
  public:
    // Subscribes at once; without a session bus it stays silent.
    explicit ReopenListener(QObject* parent = nullptr);
    bool listening() const { return listening_; }

  signals:
    void reopen();

  private slots:
    void onSignal();

  private:
    bool listening_ = false;
};

} // namespace mw

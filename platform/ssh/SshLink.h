// SPDX-License-Identifier: MIT
#pragma once
// A link to `mothwatch status --follow` on one SSH destination: runs the
// system's ssh (no shell on our side, no password prompt), hands over each
// line it prints, judges the link dead when ssh ends or nothing comes for a
// while, and starts it again with a growing pause. Lives in one thread; it
// may be any thread with an event loop.
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>

namespace mw::ssh {

struct LinkTiming {
    // No line for this long and the link counts as dead (the remote writes
    // one at least every 15 s; ssh's own keep-alive gives up after 30 s).
    std::chrono::milliseconds deadAfter{40000};
    // Pauses before starting again: doubled after each failure up to the last.
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds lastRetry{60000};
    // A link that delivered lines this long starts the pauses afresh.
    std::chrono::milliseconds steadyAfter{30000};
    // A longer line drops the link, so a remote cannot fill our memory.
    qsizetype maxLine = 4 * 1024 * 1024;
    // More than this a second on average, with up to maxBurst at once,
    // drops the link too (and the pauses grow as after any failure): the feed
    // sends a line per change, ten a second at most, so only a broken or
    // hostile remote comes near, and the time spent reading it stays bounded.
    qint64 maxBytesPerSecond = 4 * 1024 * 1024;
    qint64 maxBurst = 16 * 1024 * 1024;
};

class Link : public QObject {
    Q_OBJECT
  public:
    enum class State { connecting, connected, failed };

    // Why ssh must not be given `destination`, in words; empty when it may.
    // Refused: empty, longer than 255, starting with "-" (ssh would take it
    // for an option), holding white space or control characters.
    static QString refusal(const QString& destination);
    // ssh's arguments for a destination: the command sent to the remote is
    // ours alone and never holds anything of the destination.
    static QStringList arguments(const QString& destination);
    // The machine's name in a destination: "ann@devbox" gives "devbox".
    static QString hostOf(const QString& destination);

    explicit Link(QString destination, LinkTiming timing = {}, QObject* parent = nullptr);
    ~Link() override;

    // Starts ssh (a refused destination fails at once and for good).
    void start();

    const QString& destination() const { return destination_; }
    State state() const { return state_; }
    // The failure in words while failed: ssh's own last word (for example
    // "Permission denied (publickey)"), "mothwatch is not installed on
    // devbox", or what we judged. The last failure stays while ssh is being
    // started again, until a line arrives.
    const QString& message() const { return message_; }
    // The running ssh's process id; 0 when none runs.
    qint64 sshProcessId() const;
    // While failed: the pause before ssh is started again.
    std::chrono::milliseconds retryPause() const { return retryPause_; }

  signals:
    void stateChanged();
    void lineReceived(const QByteArray& line);

  private:
    void launch();
    void readOutput();
    // Counts bytes read against the rate: false once the remote is past it.
    bool withinRate(qint64 bytes);
    void readErrors();
    void finished(int exitCode, QProcess::ExitStatus status);
    void fail(const QString& message);
    void setState(State state, const QString& message);
    QString sshWords() const;

    QString destination_;
    LinkTiming timing_;
    State state_ = State::connecting;
    QString message_;
    QProcess* process_ = nullptr;
    QTimer dead_, retry_;
    QElapsedTimer since_;                    // since the first line of the current ssh
    QElapsedTimer rateClock_;                // since the rate's credit was last topped up
    double credit_ = 0;                      // bytes the remote may still send at once
    std::chrono::milliseconds pause_;        // the next failure's pause
    std::chrono::milliseconds retryPause_{}; // the current one
    QByteArray partial_, errors_;
    bool gotLine_ = false;
    bool refused_ = false;
};

} // namespace mw::ssh

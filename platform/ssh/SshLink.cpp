// SPDX-License-Identifier: MIT
#include "platform/ssh/SshLink.h"

#include <algorithm>
#include <utility>

namespace mw::ssh {

namespace {

// Run by the remote user's shell, whichever it is: everything inside the single
// quotes goes to sh. The fallback covers `mothwatch install`'s copy when the
// command is not on the PATH of a non-interactive login.
constexpr const char* kRemoteCommand =
    "sh -c 'if command -v mothwatch >/dev/null 2>&1; then exec mothwatch status --follow; "
    "elif [ -x \"$HOME/.mothwatch/mothwatch\" ]; then "
    "exec \"$HOME/.mothwatch/mothwatch\" status --follow; "
    "else echo \"mothwatch: not installed\" >&2; exit 127; fi'";
// The status kRemoteCommand exits with when it finds no copy to run. ssh passes it on as its own
// exit code, and `finished` recognises it there.
constexpr int kNotInstalled = 127;
// In bytes. `sshWords` wants only the last line, so the older part of a long stderr can go.
constexpr qsizetype kErrorTail = 4096;
constexpr qsizetype kMessageChars = 160;

// The control characters below U+0020, DEL (U+007F) and the second control block up to U+009F.
bool isControl(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

} // namespace

// Checked in `start` before ssh is ever run. The length counts UTF-16 units, and the result is
// shown to the user as the failure's message.
QString Link::refusal(const QString& destination) {
    if (destination.isEmpty()) return QStringLiteral("No destination given");
    if (destination.size() > 255) return QStringLiteral("The destination is too long");
    if (destination.startsWith(u'-')) return QStringLiteral("A destination can't start with \"-\"");
    for (QChar c : destination)
        if (c.isSpace() || isControl(c))
            return QStringLiteral("A destination can't contain spaces or control characters");
    return {};
}

// Each string reaches ssh as one argument, with no local shell between. The destination stands
// where ssh would still accept an option, so it must have passed `refusal`. Two unanswered
// keep-alives of 15 s let ssh give up by itself before the default `deadAfter` of 40 s.
QStringList Link::arguments(const QString& destination) {
    return {QStringLiteral("-T"),
            QStringLiteral("-o"),
            QStringLiteral("BatchMode=yes"),
            QStringLiteral("-o"),
            QStringLiteral("ServerAliveInterval=15"),
            QStringLiteral("-o"),
            QStringLiteral("ServerAliveCountMax=2"),
            destination,
            QString::fromLatin1(kRemoteCommand)};
}

QString Link::hostOf(const QString& destination) {
    QString host = destination.mid(destination.lastIndexOf(u'@') + 1);
    if (host.startsWith(QStringLiteral("ssh://"))) host = host.mid(6);
    return host.isEmpty() ? destination : host;
}

Link::Link(QString destination, LinkTiming timing, QObject* parent)
    // The timers are children, so they move with the link to another thread.
    : QObject(parent), destination_(std::move(destination)), timing_(timing), dead_(this),
      retry_(this), pause_(timing.firstRetry) {
    dead_.setSingleShot(true);
    retry_.setSingleShot(true);
    connect(&dead_, &QTimer::timeout, this, [this] {
        fail(QStringLiteral("No news from %1 for %2 s")
                 .arg(hostOf(destination_))
                 .arg(std::chrono::duration_cast<std::chrono::seconds>(timing_.deadAfter).count()));
    });
    // Goes straight to `launch`: only `fail` starts this timer, and a refused destination never
    // gets that far.
    connect(&retry_, &QTimer::timeout, this, &Link::launch);
}

Link::~Link() {
    // Disconnected first, since waitForFinished can emit `finished`, which would run `fail` and
    // start a timer on a link being destroyed. The wait lets the killed ssh be reaped before its
    // QProcess goes.
    if (process_) {
        process_->disconnect(this);
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void Link::start() {
    // A second call does nothing while ssh runs, while a retry is pending or after a refusal, so
    // there is never a second ssh beside the first.
    if (process_ || refused_ || retry_.isActive()) return;
    if (const QString why = refusal(destination_); !why.isEmpty()) {
        // No retry is started: the destination doesn't change, so neither would the answer.
        refused_ = true;
        setState(State::failed, why);
        return;
    }
    launch();
}

qint64 Link::sshProcessId() const {
    return process_ ? process_->processId() : 0;
}

// Clears what belonged to the previous ssh, or its half line and complaints would mix with the new
// one's. State and message are left alone, so the last failure stays visible until a line arrives.
void Link::launch() {
    partial_.clear();
    errors_.clear();
    gotLine_ = false;
    credit_ = static_cast<double>(timing_.maxBurst);
    rateClock_.start();
    process_ = new QProcess(this);
    // Nothing for ssh to read: BatchMode already keeps it from asking.
    process_->setStandardInputFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardOutput, this, &Link::readOutput);
    connect(process_, &QProcess::readyReadStandardError, this, &Link::readErrors);
    connect(process_, &QProcess::finished, this, &Link::finished);
    // QProcess emits no `finished` when the program could not be started, so this case needs its
    // own way to `fail`. Other errors are left to `finished` or the dead timer.
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            fail(QStringLiteral("ssh could not be started (is OpenSSH's client installed?)"));
    });
    // Armed before ssh starts, so connecting counts as silence too, and a failure raised inside
    // start() finds the timer running and stops it.
    dead_.start(timing_.deadAfter);
    process_->start(QStringLiteral("ssh"), arguments(destination_));
}

void Link::readOutput() {
    // In pieces, so one huge line is refused before it is all in memory.
    constexpr qint64 kPiece = 64 * 1024;
    while (process_ && process_->bytesAvailable() > 0) {
        const QByteArray piece = process_->read(kPiece);
        // Charged before it is stored: the piece that breaks the rate is dropped whole, with the
        // lines in it.
        if (!withinRate(piece.size())) {
            fail(QStringLiteral("%1 sent more than %2 MB/s")
                     .arg(hostOf(destination_))
                     .arg(timing_.maxBytesPerSecond / (1024 * 1024)));
            return;
        }
        partial_ += piece;
        qsizetype from = 0;
        // Hands over the complete lines and keeps the rest: "ab\ncd" emits "ab", and "cd" waits
        // for the next piece.
        for (qsizetype end; (end = partial_.indexOf('\n', from)) >= 0; from = end + 1) {
            // Leaves `from` at the start of the long line, so what remains after the removal is
            // over maxLine and the check below fails the link.
            if (end - from > timing_.maxLine) break;
            QByteArray line = partial_.mid(from, end - from);
            if (!gotLine_) since_.start();
            gotLine_ = true;
            // Only a whole line counts as news; bytes without a line break don't put off the dead
            // timer.
            dead_.start(timing_.deadAfter);
            setState(State::connected, {});
            emit lineReceived(line);
            if (!process_) return; // a receiver stopped us
        }
        partial_.remove(0, from);
        if (partial_.size() > timing_.maxLine) {
            fail(QStringLiteral("%1 sent a line longer than %2 MB")
                     .arg(hostOf(destination_))
                     .arg(timing_.maxLine / (1024 * 1024)));
            return;
        }
    }
}

// A bucket of credit that refills with time and never holds more than maxBurst. With the defaults,
// reading 16 MiB at once empties a full bucket and still passes; half a second later 2 MiB are
// back, and a larger read then takes the credit below zero and fails.
bool Link::withinRate(qint64 bytes) {
    const double seconds = static_cast<double>(rateClock_.nsecsElapsed()) / 1e9;
    rateClock_.start();
    credit_ = std::min(static_cast<double>(timing_.maxBurst),
                       credit_ + seconds * static_cast<double>(timing_.maxBytesPerSecond));
    credit_ -= static_cast<double>(bytes);
    return credit_ >= 0;
}

void Link::readErrors() {
    if (!process_) return;
    errors_ += process_->readAllStandardError();
    if (errors_.size() > kErrorTail) errors_ = errors_.right(kErrorTail);
}

// ssh's last line of complaint, as a short phrase: "ann@devbox: Permission
// denied (publickey)." gives "Permission denied (publickey)". It may come from
// the remote, so it is cleaned and capped.
QString Link::sshWords() const {
    const QList<QByteArray> lines = errors_.split('\n');
    QString last;
    // From the end backwards, past the empty piece after the final line break and any blank lines.
    for (auto it = lines.rbegin(); it != lines.rend() && last.isEmpty(); ++it)
        last = QString::fromUtf8(*it).trimmed();
    last.removeIf(isControl);
    // "ssh: Could not resolve hostname devbox: Name or service not known" loses only "ssh: ". The
    // next step cuts at a colon just when the part before it looks like user@host, so the reason
    // stays whole.
    if (last.startsWith(QStringLiteral("ssh: "))) last = last.mid(5);
    if (const auto colon = last.indexOf(QStringLiteral(": ")); colon > 0) {
        const QString head = last.left(colon);
        if (head.contains(u'@') && !head.contains(u' ')) last = last.mid(colon + 2);
    }
    if (last.endsWith(u'.')) last.chop(1);
    // 159 characters and the ellipsis make up the 160.
    if (last.size() > kMessageChars) last = last.left(kMessageChars - 1) + QChar(0x2026);
    return last.trimmed();
}

// Whatever the exit code, 0 included, an ended ssh is a failure to be retried. Status 127 means a
// missing program only if no line came before it.
void Link::finished(int exitCode, QProcess::ExitStatus status) {
    if (!gotLine_ && status == QProcess::NormalExit && exitCode == kNotInstalled) {
        fail(QStringLiteral("mothwatch is not installed on %1").arg(hostOf(destination_)));
        return;
    }
    const QString words = sshWords();
    fail(words.isEmpty() ? QStringLiteral("The connection to %1 closed").arg(hostOf(destination_))
                         : words);
}

// The one way down for a running link: stops the timer and ssh, announces the failure and
// schedules the next `launch`.
void Link::fail(const QString& message) {
    dead_.stop();
    if (process_) {
        // Taken out of the way first: the rest of its output is not ours.
        QProcess* process = std::exchange(process_, nullptr);
        process->disconnect(this);
        process->kill();
        // Reaped in the background; no wait here.
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        // When ssh has already ended or never started, no further `finished` will come to delete
        // it. deleteLater, not delete, because this may run inside one of the process's own
        // signals.
        if (process->state() == QProcess::NotRunning) process->deleteLater();
    }
    const bool steady =
        gotLine_ && since_.isValid() && since_.elapsed() >= timing_.steadyAfter.count();
    if (steady) pause_ = timing_.firstRetry;
    // Set before setState, so a receiver of stateChanged already reads the pause that is about to
    // begin.
    retryPause_ = pause_;
    setState(State::failed, message);
    retry_.start(pause_);
    // With the defaults the pauses run 1, 2, 4, 8, 16, 32 and then 60 s, until a steady link
    // resets them.
    pause_ = std::min(pause_ * 2, timing_.lastRetry);
}

void Link::setState(State state, const QString& message) {
    // `readOutput` calls this for each line; only the first one after a failure or the start makes
    // a signal.
    if (state == state_ && message == message_) return;
    state_ = state;
    message_ = message;
    emit stateChanged();
}

} // namespace mw::ssh

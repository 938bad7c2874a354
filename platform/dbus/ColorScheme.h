// SPDX-License-Identifier: MIT
#pragma once
// The desktop's colour-scheme preference: the freedesktop appearance setting
// "color-scheme", read through the settings portal on the session bus and
// followed as the user changes it. Without a portal it stays unknown.
#include <QObject>
#include <QVariant>
#include <optional>

class QDBusMessage;

namespace mw {

// The setting's values (anything else reads as no preference).
enum class ColorScheme { noPreference = 0, preferDark = 1, preferLight = 2 };

// A setting value as the portal sends it: a number, possibly wrapped in one
// or two variants (older portals wrap it twice); nullopt when it is none.
std::optional<ColorScheme> colorSchemeFrom(const QVariant& value);

class ColorSchemeWatcher : public QObject {
    Q_OBJECT
  public:
    // Asks the portal at once and returns without waiting for the answer.
    explicit ColorSchemeWatcher(QObject* parent = nullptr);

    // nullopt until the portal has answered, or when there is none.
    std::optional<ColorScheme> scheme() const { return scheme_; }

  signals:
    void changed();

  private slots:
    void onSettingChanged(const QDBusMessage& message);

  private:
    void set(const QVariant& value);

    std::optional<ColorScheme> scheme_;
};

} // namespace mw

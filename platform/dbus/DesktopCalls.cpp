// SPDX-License-Identifier: MIT
#include "platform/dbus/DesktopCalls.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUuid>
#include <cerrno>
#include <cstdlib>
// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace mw::DesktopCalls {

namespace {

// A deadline that has already passed still gives 1 ms. A negative timeout would make QtDBus fall
// back to its own default of many seconds, so the floor keeps a late call short.
int timeout(Deadline deadline) {
    return std::max(1, deadline.remainingMs());
}

// The one place where a message goes out on the bus. It blocks the calling thread until the
// answer, an error or the deadline. A failure that D-Bus reports, a timeout among them, comes back
// as an Error with code 0 and the bus's text, or the error's name when there is no text; ENOTCONN
// means there was no session bus to ask.
Result<QDBusMessage> call(const QString& service, const QString& path, const QString& interface,
                          const QString& method, const QList<QVariant>& args, Deadline deadline) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return Error{"no session bus", ENOTCONN};
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    QDBusMessage answer = bus.call(message, QDBus::Block, timeout(deadline));
    if (answer.type() == QDBusMessage::ErrorMessage)
        return Error{answer.errorMessage().isEmpty() ? answer.errorName().toStdString()
                                                     : answer.errorMessage().toStdString(),
                     0};
    return answer;
}

// Reads one property through the standard Properties interface, so a service that lacks the
// interface or the property gives an error here and not an empty value.
Result<QVariant> property(const QString& service, const QString& path, const QString& interface,
                          const QString& name, Deadline deadline) {
    auto answer = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                       QStringLiteral("Get"), {interface, name}, deadline);
    if (!answer) return answer.error();
    if (answer->arguments().isEmpty()) return Error{"no value", EPROTO};
    QVariant v = answer->arguments().at(0);
    // Get wraps its result in a D-Bus variant, which Qt hands over as a QDBusVariant. Without this
    // step toBool() in doNotDisturb would see the wrapper and not the value inside.
    if (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    return v;
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// GNOME's banners setting, when its schema is installed.
std::optional<bool> gnomeShowsBanners() {
    // The default source belongs to GLib and is not released here; the schema looked up from it is
    // a reference of our own, released at the end.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.desktop.notifications", TRUE);
    if (!schema) return std::nullopt;
    // GSettings aborts the whole process when asked for a schema or a key that is not installed,
    // so both are looked up before any settings object is made or read.
    const bool known = g_settings_schema_has_key(schema, "show-banners");
    std::optional<bool> shows;
    if (known) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        shows = g_settings_get_boolean(settings, "show-banners");
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return shows;
}

} // namespace

// A failed call, an empty answer and a name without an owner all read as false.
bool onBus(const std::string& name, Deadline deadline) {
    auto answer =
        call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
             QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"), {qs(name)},
             deadline);
    return answer && !answer->arguments().isEmpty() && answer->arguments().at(0).toBool();
}

// Writes a script to a temporary file, has KWin load and run it, then unloads it; all the calls
// share the one deadline. Success means only that the script was run: with no matching window, or
// an empty list of pids, the result is still nullopt.
std::optional<Error> kwinActivate(const std::vector<std::int64_t>& pids, Deadline deadline) {
    const QString kwin = QStringLiteral("org.kde.KWin");
    // Pids 12 and 34 become "12,34" and so "const pids = [12,34];" in the script. Only decimal
    // numbers are put in, so nothing needs quoting. The script's outer loop goes over the pids,
    // which makes their order decide and not the order of the windows.
    QStringList list;
    for (std::int64_t pid : pids)
        list << QString::number(pid);
    // Plasma 6 names the windows windowList/activeWindow, Plasma 5 clientList/activeClient.
    const QString script =
        QStringLiteral("(function () {\n"
                       "  const pids = [%1];\n"
                       "  const all = workspace.windowList ? workspace.windowList()"
                       " : workspace.clientList();\n"
                       "  for (const pid of pids)\n"
                       "    for (const w of all)\n"
                       "      if (w.pid === pid) {\n"
                       "        if ('activeWindow' in workspace) workspace.activeWindow = w;\n"
                       "        else workspace.activeClient = w;\n"
                       "        return;\n"
                       "      }\n"
                       "})();\n")
            .arg(list.join(QLatin1Char(',')));
    // KWin opens the file by its name from its own process, so the text has to be flushed before
    // loadScript. The object removes the file when it goes out of scope, which is after the script
    // has been run and unloaded.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/mothwatch-kwin-XXXXXX.js"));
    if (!file.open() || file.write(script.toUtf8()) < 0 || !file.flush())
        return Error{"cannot write the KWin script", EIO};
    // A fresh name for each call keeps two activations apart, and the unload below removes only
    // the script loaded here.
    const QString plugin =
        QStringLiteral("mothwatch-activate-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto loaded = call(kwin, QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"),
                       QStringLiteral("loadScript"), {file.fileName(), plugin}, deadline);
    if (!loaded) return loaded.error();
    if (loaded->arguments().isEmpty()) return Error{"KWin loaded no script", EPROTO};
    const int id = loaded->arguments().at(0).toInt();
    // Plasma 6 serves the script at /Scripting/Script<id>, Plasma 5 at /<id>.
    auto ran = call(kwin, QStringLiteral("/Scripting/Script%1").arg(id),
                    QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"), {}, deadline);
    if (!ran)
        ran = call(kwin, QStringLiteral("/%1").arg(id), QStringLiteral("org.kde.kwin.Script"),
                   QStringLiteral("run"), {}, deadline);
    (void)call(kwin, QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"),
               QStringLiteral("unloadScript"), {plugin}, deadline);
    // Looked at only after the unload, so that a script that failed to run does not stay loaded in
    // KWin. The error is that of the second path tried.
    if (!ran) return ran.error();
    return std::nullopt;
}

Result<std::vector<ShellWindow>> windowCallsList(Deadline deadline) {
    auto answer = call(
        QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell/Extensions/Windows"),
        QStringLiteral("org.gnome.Shell.Extensions.Windows"), QStringLiteral("List"), {}, deadline);
    if (!answer) return answer.error();
    if (answer->arguments().isEmpty()) return Error{"no window list", EPROTO};
    // The extension answers with a single string holding JSON, not with a D-Bus array. Text that
    // does not parse gives a null document, which the array check refuses as well.
    const QJsonDocument doc =
        QJsonDocument::fromJson(answer->arguments().at(0).toString().toUtf8());
    if (!doc.isArray()) return Error{"the window list does not read", EPROTO};
    std::vector<ShellWindow> out;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        // An entry that is no object turns into an empty one and is skipped here too, so one odd
        // entry does not cost the rest of the list. A missing "focus" reads as false.
        if (!o.value(QStringLiteral("id")).isDouble() || !o.value(QStringLiteral("pid")).isDouble())
            continue;
        out.push_back({static_cast<std::uint64_t>(o.value(QStringLiteral("id")).toDouble()),
                       static_cast<std::int64_t>(o.value(QStringLiteral("pid")).toDouble()),
                       o.value(QStringLiteral("focus")).toBool()});
    }
    return out;
}

std::optional<Error> windowCallsActivate(std::uint64_t id, Deadline deadline) {
    // The cast settles the D-Bus type of the argument: a uint goes out as "u", while the 64-bit id
    // would go out as "t", a different signature.
    auto answer = call(
        QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell/Extensions/Windows"),
        QStringLiteral("org.gnome.Shell.Extensions.Windows"), QStringLiteral("Activate"),
        {QVariant::fromValue(static_cast<uint>(id))}, deadline);
    if (!answer) return answer.error();
    return std::nullopt;
}

namespace {

// "/Sessions/3" gives 3.
std::optional<int> konsoleSessionNumber(const std::string& session) {
    // Nine digits at most, so the number fits an int and toInt cannot overflow:
    // "/Sessions/999999999" is taken, a tenth digit gives nullopt.
    static const QRegularExpression form(QStringLiteral("^/Sessions/([0-9]{1,9})$"));
    const auto match = form.match(qs(session));
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1).toInt();
}

// Accepts a unique name such as ":1.42" or a dotted one such as "org.kde.konsole-1234"; a name
// without a dot is refused. D-Bus allows at most 255 bytes. Both Konsole functions check this
// before they send anything.
bool busName(const std::string& name) {
    static const QRegularExpression form(QStringLiteral(
        "^(:[0-9]+\\.[0-9]+|[A-Za-z_][A-Za-z0-9_-]*(\\.[A-Za-z_][A-Za-z0-9_-]*)+)$"));
    return name.size() < 256 && form.match(qs(name)).hasMatch();
}

// The child nodes of `path`, from its introspection data.
QStringList childNodes(const QString& service, const QString& path, Deadline deadline) {
    auto answer = call(service, path, QStringLiteral("org.freedesktop.DBus.Introspectable"),
                       QStringLiteral("Introspect"), {}, deadline);
    // A failed call gives an empty list, so callers cannot tell it from a path without children.
    QStringList out;
    if (!answer || answer->arguments().isEmpty()) return out;
    // The class has no slash, so a node named by its full path, such as "/Sessions", does not
    // match; children such as "3" do.
    static const QRegularExpression node(QStringLiteral("<node name=\"([A-Za-z0-9_]+)\""));
    auto it = node.globalMatch(answer->arguments().at(0).toString());
    while (it.hasNext())
        out << it.next().captured(1);
    return out;
}

} // namespace

// False also when the service does not answer in time. The number is compared as text in its plain
// form, so "/Sessions/3" looks for a child named "3".
bool konsoleHasSession(const std::string& service, const std::string& session, Deadline deadline) {
    const auto number = konsoleSessionNumber(session);
    if (!number || !busName(service)) return false;
    return childNodes(qs(service), QStringLiteral("/Sessions"), deadline)
        .contains(QString::number(*number));
}

std::optional<Error> konsoleShowSession(const std::string& service, const std::string& session,
                                        Deadline deadline) {
    const auto number = konsoleSessionNumber(session);
    if (!number) return Error{"not a Konsole session", EINVAL};
    if (!busName(service)) return Error{"not a bus name", EINVAL};
    // Asks the windows one after another until one lists the session. When the windows cannot be
    // read the loop has nothing to do and the result is ENOENT.
    for (const QString& window : childNodes(qs(service), QStringLiteral("/Windows"), deadline)) {
        const QString path = QStringLiteral("/Windows/") + window;
        const QString iface = QStringLiteral("org.kde.konsole.Window");
        auto list = call(qs(service), path, iface, QStringLiteral("sessionList"), {}, deadline);
        // A window that fails to answer, perhaps closed since it was listed, is passed over and
        // the next one is asked.
        if (!list || list->arguments().isEmpty()) continue;
        if (!list->arguments().at(0).toStringList().contains(QString::number(*number))) continue;
        // The session list holds strings, but this method takes an integer, hence the number
        // itself here. A failure ends the search, as the right window has been found.
        auto set = call(qs(service), path, iface, QStringLiteral("setCurrentSession"), {*number},
                        deadline);
        if (!set) return set.error();
        return std::nullopt;
    }
    return Error{"Konsole has no such tab", ENOENT};
}

std::optional<std::string> gnomeTerminalScreenId(const std::string& screenPath) {
    static const QRegularExpression form(
        QStringLiteral("^/org/gnome/Terminal/screen/([0-9a-fA-F]{8}(_[0-9a-fA-F]{4}){3}_"
                       "[0-9a-fA-F]{12})$"));
    const auto match = form.match(qs(screenPath));
    if (!match.hasMatch()) return std::nullopt;
    // Object paths cannot contain dashes, so the path carries underscores in their place. Group 1
    // is the whole identifier; the inner group only repeats the middle blocks.
    return match.captured(1).replace(QLatin1Char('_'), QLatin1Char('-')).toStdString();
}

std::optional<Error> gnomeTerminalShowScreen(const std::string& screenPath, std::uint32_t time,
                                             Deadline deadline) {
    const auto id = gnomeTerminalScreenId(screenPath);
    if (!id) return Error{"not a GNOME Terminal screen", EINVAL};
    // The arguments are the result's identifier, the search terms, of which there are none here,
    // and the time of the user's action as an unsigned 32-bit number.
    auto answer = call(
        QStringLiteral("org.gnome.Terminal"), QStringLiteral("/org/gnome/Terminal/SearchProvider"),
        QStringLiteral("org.gnome.Shell.SearchProvider2"), QStringLiteral("ActivateResult"),
        {qs(*id), QStringList(), QVariant::fromValue(static_cast<uint>(time))}, deadline);
    if (!answer) return answer.error();
    return std::nullopt;
}

// Asks up to three sources in turn. The first that says paused decides; one that says not paused
// is remembered while the others are still asked; one that cannot be read changes nothing. So
// false means at least one source answered and none said paused.
std::optional<bool> doNotDisturb(Deadline deadline) {
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    const QString path = QStringLiteral("/org/freedesktop/Notifications");
    std::optional<bool> paused;
    if (auto inhibited = property(service, path, service, QStringLiteral("Inhibited"), deadline)) {
        paused = inhibited->toBool();
        if (*paused) return true;
    }
    // The same service and path under dunst's own interface; another notification server answers
    // with an error, which leaves the result as it was.
    if (auto dunst = property(service, path, QStringLiteral("org.dunstproject.cmd0"),
                              QStringLiteral("paused"), deadline)) {
        paused = dunst->toBool();
        if (*paused) return true;
    }
    // GNOME's own setting counts only in a GNOME session: another desktop
    // may carry the schema with a value nobody sees.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // The variable is a list separated by colons, so "ubuntu:GNOME" counts as GNOME. Whole entries
    // are compared, not parts of them.
    const bool gnome = desktop && QString::fromUtf8(desktop)
                                      .split(QLatin1Char(':'))
                                      .contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
    // The setting has the opposite sense: banners shown means not paused. Outside GNOME the
    // nullopt skips the block and keeps what the bus said.
    if (auto banners = gnome ? gnomeShowsBanners() : std::nullopt) {
        if (!*banners) return true;
        paused = false;
    }
    return paused;
}

} // namespace mw::DesktopCalls

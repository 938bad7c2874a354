// SPDX-License-Identifier: MIT
#include "model/Prefs.h"

#include "core/Status.h"
#include "platform/posix/Files.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace mw {

using json = nlohmann::json;

namespace {

// Takes the value of `key` when present and not null; false when it has the
// wrong type, which fails the whole record.
template <typename T, typename Check>
bool take(const json& object, const char* key, T& field, Check isRightType) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!isRightType(*it)) return false;
    field = it->template get<T>();
    return true;
}

bool isBool(const json& v) {
    return v.is_boolean();
}
bool isNumber(const json& v) {
    return v.is_number();
}
bool isString(const json& v) {
    return v.is_string();
}
bool isStringList(const json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), isString);
}

} // namespace

std::optional<PrefsData> decodePrefs(std::string_view bytes) {
    json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    PrefsData d;
    if (take(doc, "doneSound", d.doneSound, isBool) &&
        take(doc, "needsSound", d.needsSound, isBool) && take(doc, "glow", d.glow, isBool) &&
        take(doc, "frost", d.frost, isNumber) && take(doc, "tint", d.tint, isNumber) &&
        take(doc, "material", d.material, isString) &&
        take(doc, "onboarded", d.onboarded, isBool) &&
        take(doc, "alertWhenLooking", d.alertWhenLooking, isBool) &&
        take(doc, "silentInDoNotDisturb", d.silentInDoNotDisturb, isBool) &&
        take(doc, "remotes", d.remotes, isStringList))
        return d;
    return std::nullopt;
}

std::string encodePrefs(const PrefsData& d) {
    // nlohmann's object keeps its keys sorted.
    json doc = {{"doneSound", d.doneSound}, {"needsSound", d.needsSound}, {"glow", d.glow},
                {"frost", d.frost},         {"material", d.material},     {"tint", d.tint},
                {"onboarded", d.onboarded}};
    // Written only when changed from their defaults, like "remotes": a file
    // of someone who never touched them stays as earlier versions wrote it.
    if (d.alertWhenLooking) doc["alertWhenLooking"] = true;
    if (!d.silentInDoNotDisturb) doc["silentInDoNotDisturb"] = false;
    if (!d.remotes.empty()) doc["remotes"] = d.remotes;
    return doc.dump(2);
}

Prefs::Prefs(std::string path, QObject* parent) : QObject(parent), path_(std::move(path)) {
    if (auto bytes = Files::readFile(path_))
        if (auto decoded = decodePrefs(*bytes)) data_ = std::move(*decoded);
}

Prefs& Prefs::shared() {
    static Prefs* instance = new Prefs(url()); // lives as long as the process
    return *instance;
}

std::string Prefs::url() {
    return Files::join(Paths::dir(), "settings.json");
}

void Prefs::setData(const PrefsData& data) {
    emit dataAboutToChange();
    const bool changed = !(data == data_);
    data_ = data;
    if (changed) save();
    emit dataChanged();
}

void Prefs::save() const {
    std::string bytes;
    try {
        bytes = encodePrefs(data_);
    } catch (const json::exception&) {
        return; // e.g. a material that is not valid UTF-8: keep the old file
    }
    // The record stays in memory either way; the next change tries again.
    // Private as the status file beside it.
    auto error = Files::makeDirectories(Files::parentPath(path_), 0700);
    if (!error) error = Files::writeAtomic(path_, bytes, 0600);
    if (error) mwLog("preferences: cannot write " + path_ + ": " + error->message);
}

Look::Look(Prefs& prefs, QObject* parent) : QObject(parent), prefs_(prefs) {}

Look& Look::shared() {
    static Look* instance = new Look(Prefs::shared());
    return *instance;
}

void Look::reload() {
    const double wanted = prefs_.data().tint;
    if (std::fabs(wanted - tint_) > 0.001) {
        tint_ = wanted;
        emit tintChanged(tint_);
    }
}

} // namespace mw

// SPDX-License-Identifier: MIT
#pragma once
// Helpers for the topics that run Qt code in-process: the process's one
// application object, and waiting while the event loop runs.
#include <QApplication>
#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <functional>
#include <string>

namespace mwtest {

struct QtAppOptions {
    // QT_QPA_PLATFORM, e.g. "offscreen", "offscreen:configfile=<screens.json>"
    // or "xcb"; kept as the environment has it when `environmentFirst`.
    std::string platform = "offscreen";
    bool environmentFirst = false;
    // The application font (pixels depend on it, so name one the machine has);
    // none when empty. A point size of 0 keeps Qt's default size.
    std::string fontFamily;
    int fontPointSize = 0;
};

// The process's one QApplication, made at the first call with `options`;
// later calls return it as it was made. Never destroyed: widgets of static
// fixtures may outlive main().
QApplication& app(const QtAppOptions& options = {});

// The same for the topics on QtCore only.
QCoreApplication& coreApp();

// Runs the event loop until `done` holds or `limitMs` have passed; the last
// answer of `done`.
bool waitUntil(const std::function<bool()>& done, int limitMs = 10000);

// `image` (a view rendered with its transparency) as it shows over a page of
// the solid colour `backdrop`: opaque RGB32.
QImage onBackdrop(const QImage& image, const QColor& backdrop);

} // namespace mwtest

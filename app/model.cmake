# SPDX-License-Identifier: MIT
# Sources of mw-model.
target_sources(mw-model PRIVATE Prefs.cpp HUDModel.cpp PillText.cpp)

// SPDX-License-Identifier: MIT
#pragma once
// A test with the real agent and the application's model over the status
// file its hooks leave in the test's HOME, stepped one pass at a time; the
// alerts are counted through the model's services.
#include "agent/AgentRun.h"
#include "model/PillModel.h"
#include "support/QtTestUtil.h"

#include <memory>
#include <string>

namespace mwtest {

class AgentModelTest : public AgentTest {
  protected:
    std::unique_ptr<mw::PillModel> makeModel(const std::string& agentHome) {
        coreApp();
        mw::PillModel::Services services;
        services.playDone = [this] { ++doneSounds; };
        services.playNeeds = [this] { ++pings; };
        services.openDesktopApp = [] {};
        services.prefs = [] { return mw::PrefsData{}; };
        services.reloadLook = [] {};
        services.statusPath = [agentHome] { return agentHome + "/.mothwatch/status.json"; };
        services.transcripts = agentHome + "/.claude/projects";
        services.readInPass = true;
        auto model = std::make_unique<mw::PillModel>(services);
        model->onDone = [this] { ++glows; };
        return model;
    }
    int doneSounds = 0, pings = 0, glows = 0;
};

} // namespace mwtest

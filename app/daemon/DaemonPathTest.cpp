/*
 * Gathers the stored proxy, relay entry and account into one settings object, runs the path test
 * with it and turns the result into the exit status. Each step's line is flushed as it is
 * reported, so progress shows while later steps still run.
 */
#include "app/daemon/DaemonPathTest.h"

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "app/AccountSettings.h"
#include "app/TPathTest.h"
#include "channel/CommSettings.h"
#include "common/Defaults.h"
#include "common/MessageTable.h"
#include "platform/SettingsStore.h"

namespace tarnwix {

int RunPathTestCommand(std::ostream& out) {
    ChooseMessageLanguage(LanguageIdFromLocale());
    InstallDefaults();
    TCommSettings comm;
    comm.Load();
    const std::vector<TRelayChoiceItem> items = comm.Choice().Items();
    // Must come before the choice below, which falls back to items[0].
    if (items.empty()) {
        out << "No relay entry to test" << std::endl;
        return 1;
    }
    // The automatic choice (or none) tests the list's first entry, where the
    // service start begins.
    const int chosen = comm.Choice().SelectedIndex();
    const TRelayChoiceItem& item = items[static_cast<std::size_t>(chosen > 0 ? chosen : 0)];

    TPathTestSettings settings;
    settings.proxy = comm.Proxy();
    settings.entry = item.agent;
    SettingsStore store;
    const StoredAccount account = LoadAccount(store);
    settings.account = account.user;
    settings.password = account.password;
    // Tests shorten the wait of each step.
    if (const char* limit = std::getenv("TARNWIXD_PATH_STEP_LIMIT_MS")) {
        // strtol gives 0 for text without a leading number, so such a value, like a negative one,
        // leaves the step limit alone; "1500" sets 1500 ms.
        const long ms = std::strtol(limit, nullptr, 10);
        if (ms > 0) settings.stepLimit = std::chrono::milliseconds(ms);
    }

    out << "Relay entry: " << item.text << std::endl;
    // Run needs a cancel flag, but nothing here sets it.
    std::atomic<bool> cancel{false};
    const bool passed =
        TPathTest(settings).Run([&out](const PathStep& step) { out << step.Line() << std::endl; }, cancel);
    return passed ? 0 : 1;
}

}  // namespace tarnwix

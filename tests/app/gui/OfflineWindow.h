// The main window with its service, settings database and hosts file in a
// folder of its own, never started: for tests of the window itself.
#pragma once

#include <memory>

#include "RecordingMessageBoxes.h"
#include "app/TServiceHost.h"
#include "app/gui/TForm1.h"
#include "support/TempConfigHome.h"

namespace tarnwix::gui::test {

struct OfflineWindow {
    OfflineWindow() {
        options.databasePath = home.Path() + "/registry.db";
        options.hostsPath = home.Path() + "/hosts";
        options.watchNetwork = false;
        options.systemProxy = [](const std::string&) { return std::string(); };
        host = std::make_unique<TServiceHost>(options);
        form = std::make_unique<TForm1>(*host, boxes);
    }
    ~OfflineWindow() {
        form.reset();
        host.reset();
    }
    OfflineWindow(const OfflineWindow&) = delete;
    OfflineWindow& operator=(const OfflineWindow&) = delete;

    tarnwix::test::TempConfigHome home;
    ServiceHostOptions options;
    RecordingMessageBoxes boxes;
    std::unique_ptr<TServiceHost> host;
    std::unique_ptr<TForm1> form;
};

}  // namespace tarnwix::gui::test

// tarnwixd's face: status texts go to standard output when they change, and
// messages and every new error line of the error log to standard error.
#pragma once

#include <mutex>
#include <string>

#include "app/IServiceView.h"

namespace tarnwix {

class TDaemonView : public IServiceView {
public:
    // Makes standard output and standard error line-buffered.
    TDaemonView();
    void SetStatusText(const std::string& text) override;
    void SetTrayTip(const std::string&) override {}
    void SetIcon(IconState) override {}
    void SetTitle(const std::string&) override {}
    void SetStatusValues(const StatusValues&) override {}
    void SetRestartEnabled(bool) override {}
    void DisableRegister() override {}
    void ShowMessage(MessageKind kind, const std::string& text) override;
    // Nobody to ask on a headless machine: a stop request is the answer.
    bool Confirm(const std::string&, Preselect) override { return true; }
    void AskForAccount() override;
    void ShowAnnouncement(const std::string& address) override;
    void OpenAddress(const std::string& address) override;

    // Writes the error lines added since the last call.
    void PrintNewErrorLines();

private:
    // m_lock guards the two streams' order and the remembered texts.
    std::mutex m_lock;
    std::string m_lastStatus;
    std::string m_seenLog;
};

}  // namespace tarnwix

// What the service control shows: a window implements this for the desktop,
// tarnwixd prints. Calls may come from the shell's worker thread or a login
// thread; an implementation hands them to its own thread where it must.
#pragma once

#include <string>

namespace tarnwix {

struct StatusValues {
    std::string host;  // last target
    std::string port;  // its port, empty while 0
    std::string sent;  // FormatByteCount of the bytes sent
    std::string received;
    std::string errors;       // ErrorCount
    std::string connections;  // "Connected: 3"
    std::string sendRate;     // FormatRate of the current rate, "12.5 KB/s"
    std::string receiveRate;
};

enum class IconState { Running, Connecting, Stopped };
// What a desktop notification tells of.
enum class ServiceEvent { ChannelLost, ChannelBack, LoginRefused, PortNotListening };
inline constexpr int ServiceEventKinds = 4;
enum class MessageKind { Information, Warning, Error };
// The button that Enter chooses in a Yes/No question.
enum class Preselect { Yes, No };

class IServiceView {
public:
    virtual ~IServiceView() = default;

    // Status panel 1: "System Started,Port:1080,8080", the latest error line, ...
    virtual void SetStatusText(const std::string& text) = 0;
    // Notification-area tip (at most 63 characters are shown).
    virtual void SetTrayTip(const std::string& text) = 0;
    // The tip the status timer puts back on every tick: state, relay,
    // connections and rates, one per line, shown whole.
    virtual void SetStatusTip(const std::string& text) { SetTrayTip(text); }
    virtual void SetIcon(IconState icon) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetStatusValues(const StatusValues& values) = 0;
    virtual void SetRestartEnabled(bool enabled) = 0;
    // A member account: the Register button is disabled for the rest of the run.
    virtual void DisableRegister() = 0;
    virtual void ShowMessage(MessageKind kind, const std::string& text) = 0;
    // A warning with Yes and No; true for Yes.
    virtual bool Confirm(const std::string& text, Preselect preselected) = 0;
    // The start found no account: the account dialog (the start goes on after).
    virtual void AskForAccount() = 0;
    // The password is needed again (it is sealed away, or the relay refused
    // it): the account dialog with the password field ready for typing.
    virtual void AskForPassword() { AskForAccount(); }
    // An announcement page for the panel.
    virtual void ShowAnnouncement(const std::string& address) = 0;
    // An http or https address, opened the desktop's standard way.
    virtual void OpenAddress(const std::string& address) = 0;
    // The first start succeeded with start-minimised set, or exit begins:
    // the window goes to the notification area (or the task bar).
    virtual void Minimise() {}
    // The first start failed: the window shows, whatever start-minimised says.
    virtual void ShowWindow() {}
    // Exit is decided (the user did not say no): before the service stops,
    // the face ends what could hold the stop up, such as an open proxy log-in
    // prompt that the thread starting the service waits for while it holds
    // the channel.
    virtual void ExitDecided() {}
    // A desktop notification (already let through the rate limit and the
    // user's switch).
    virtual void Notify(ServiceEvent, const std::string& /*summary*/, const std::string& /*body*/) {}
};

}  // namespace tarnwix

// The proxy log-in prompt. When the proxy between the user and the relay asks
// for credentials, the HTTP client calls the installed prompt on the thread
// that opens the tunnel; TProxyLoginPrompt shows TProxyLoginDlg on the GUI
// thread and blocks that thread until the user answers. Cancel (and exit) give
// the HTTP client no credentials, which it reports as 1223.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "platform/ProxyCredentialsPrompt.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarnwix::gui {

// The small modal dialog: which proxy asks, user, masked password, OK, Cancel.
class TProxyLoginDlg : public QDialog {
    Q_OBJECT
public:
    TProxyLoginDlg(const QString& proxy, QWidget* parent = nullptr);

    TProxyCredentials Credentials() const;

private:
    QLabel* m_label1;
    QLabel* m_label2;
    QLineEdit* m_user;
    QLabel* m_label3;
    QLineEdit* m_pwd;
    QPushButton* m_button1;
    QPushButton* m_button2;
};

class TProxyLoginPrompt : public QObject {
    Q_OBJECT
public:
    // Created on the GUI thread; the dialogs are modal to owner. Installs
    // itself as the process's prompt and cancels every question at the
    // application's end.
    explicit TProxyLoginPrompt(QWidget* owner = nullptr);
    // Cancels what is still asked and removes the prompt.
    ~TProxyLoginPrompt() override;

    // Exit: the open prompts close as cancelled and every later question is
    // answered with cancel at once, so no thread that opens a tunnel can hold
    // up the end of the program.
    void CancelAll();

private:
    struct Question;
    struct Questions;

    // The prompt, on any thread. From another thread it waits for the answer
    // given on the GUI thread; on the GUI thread itself the dialog runs its
    // own event loop, so the GUI never waits for itself.
    static std::optional<TProxyCredentials> Ask(const std::shared_ptr<Questions>& questions,
                                                const QPointer<TProxyLoginPrompt>& prompt, const std::string& proxy);
    // GUI thread: the dialog of one question; with wait, run to its end.
    void Show(const std::shared_ptr<Question>& question, bool wait);

    QWidget* m_owner;
    // Shared with the installed prompt, which a thread may still hold after
    // this object has gone.
    std::shared_ptr<Questions> m_questions;
};

}  // namespace tarnwix::gui

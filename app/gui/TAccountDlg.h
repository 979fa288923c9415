// The account dialog: the service account (an e-mail address) and its
// optional password. Its creation reads the stored values and hands them to
// the client channel; OK stores and hands over what was typed, Cancel shows
// the channel's values again. Register opens the service's registration page
// in the user's browser.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace tarnwix {
class TAccountSettings;
}

namespace tarnwix::gui {

class IMessageBoxes;

class TAccountDlg : public QDialog {
    Q_OBJECT
public:
    TAccountDlg(TAccountSettings& settings, IMessageBoxes& boxes, QWidget* parent = nullptr);

    // A member account: Register stays disabled for the rest of the run.
    void DisableRegister();
    // Shows the dialog modally with the password field ready for typing (the
    // password is sealed away, or the relay refused it).
    int AskForPassword();

    // OK (Button1, Enter): store, hand over, tell the user that a restart is due.
    void accept() override;
    // Cancel (Button2, Escape): the values in use are shown again.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ApplyCaptions();
    void ShowSealedAwayHint();
    void OpenRegisterPage();

    TAccountSettings& m_settings;
    IMessageBoxes& m_boxes;

    QTabWidget* m_pages;
    QWidget* m_tabSheet2;
    QLabel* m_label2;
    QLabel* m_label4;
    QLineEdit* m_user;
    QLabel* m_label5;
    QLineEdit* m_pwd;
    QPushButton* m_button3;
    QPushButton* m_button1;
    QPushButton* m_button2;
    bool m_passwordFirst = false;  // the next showing puts the focus on the password
};

}  // namespace tarnwix::gui

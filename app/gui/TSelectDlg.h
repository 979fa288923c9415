// The communication settings dialog: how the channel reaches the relay (the
// system's proxy or an HTTP proxy the user names) and which relay it uses.
// It shows and edits TCommSettings, which the program has loaded at start-up;
// OK stores and applies through it. Cancel leaves everything as it was, while
// the controls keep what was typed until the next OK.
//
// A login may bring a new relay list on another thread while the dialog is
// open: the model tells the dialog, which refills its list on the GUI thread.
#pragma once

#include <QDialog>

#include <atomic>
#include <string>
#include <thread>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QShowEvent;
class QTabWidget;
class QVBoxLayout;
class QWidget;

namespace tarnwix {
class IRelayChannel;
class TCommSettings;
}

namespace tarnwix::gui {

class IMessageBoxes;

class TSelectDlg : public QDialog {
    Q_OBJECT
public:
    // channel: the account that the way-to-the-relay test logs in with (none:
    // the test logs in without one).
    TSelectDlg(TCommSettings& settings, IMessageBoxes& boxes, const IRelayChannel* channel = nullptr,
               QWidget* parent = nullptr);
    // Ends a running way-to-the-relay test first.
    ~TSelectDlg() override;

    // OK (Button1): store and apply the settings as shown, tell the user that
    // a restart is due.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ApplyCaptions();
    // The proxy edits are enabled exactly in manual mode.
    void HttpManualClick();
    // The built-in relay list, stored with version 0, shown.
    void UpdateListBtnClick();
    // System proxy and the automatic choice, in the dialog (stored on OK).
    void Button3Click();
    // Fills AgentServer from the model's relay choice. keepPending keeps an
    // entry the user chose but has not confirmed yet, when the new list still
    // has it; otherwise the model's selection is shown.
    void RefillAgents(bool keepPending);
    // Asks the system's proxy setting off the GUI thread (it may consult the
    // network) and shows the answer as HttpAuto's tool tip.
    void RefreshSystemProxyHint();
    // The way-to-the-relay test with the settings as typed, off the GUI
    // thread; its lines appear in a window of their own as the steps end.
    void PathTestBtnClick();
    void AppendPathLine(const QString& line);
    void PathTestEnded();
    void StopPathTest();

    TCommSettings& m_settings;
    IMessageBoxes& m_boxes;
    const IRelayChannel* m_channel;

    QTabWidget* m_pages;
    QWidget* m_tabSheet2;
    QRadioButton* m_httpAuto;
    QRadioButton* m_httpManual;
    QLabel* m_label2;
    QLineEdit* m_httpServer;
    QLabel* m_label3;
    QLineEdit* m_httpPort;
    QLabel* m_label4;
    QLineEdit* m_httpUser;
    QLabel* m_label5;
    QLineEdit* m_httpPwd;
    QVBoxLayout* m_pageOneLayout;
    QWidget* m_tabSheet1;
    QLabel* m_label1;
    QLabel* m_label6;
    QComboBox* m_agentServer;
    QPushButton* m_updateListBtn;
    QPushButton* m_button3;
    QPushButton* m_button1;
    QPushButton* m_button2;
    QPushButton* m_pathTestBtn;
    QDialog* m_pathTestView = nullptr;
    QPlainTextEdit* m_pathTestLines = nullptr;

    // The running test: its thread and the flag that ends it early.
    std::thread m_pathThread;
    std::atomic<bool> m_pathCancel{false};
    // The lookup of the system's proxy for HttpAuto's tool tip.
    std::thread m_hintThread;
};

}  // namespace tarnwix::gui

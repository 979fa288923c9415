// The service settings dialog: the SOCKS and HTTP ports and the local-only
// switch on its first page, port mappings (a target host and port served on a
// local port, optionally with the host name pointed at this machine in the
// hosts file) on its second. It shows and edits TServiceSettings, which the
// program has loaded at start-up; every button forwards to it. The main
// window stops the proxy server while the dialog is open.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTabWidget;
class QWidget;

namespace tarnwix {
class TServiceSettings;
}

namespace tarnwix::gui {

class IMessageBoxes;

class TMapDlg : public QDialog {
    Q_OBJECT
public:
    TMapDlg(TServiceSettings& settings, IMessageBoxes& boxes, QWidget* parent = nullptr);

    // OK (Button1): apply when something is pending, then close. A port field
    // that is no number keeps the dialog open after its error box.
    void accept() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ApplyCaptions();
    // Shows the model's fields (they hold what the user last left).
    void ShowFields();
    void HostChange(const QString& text);
    void PortChange(const QString& text);
    void LocalPortChange(const QString& text);
    void Button3Click();  // Apply
    void Button4Click();  // test the local port
    void Button5Click();  // Delete
    void Button6Click();  // test the service ports
    // Runs a handler of the model; a port text that is no number gets an
    // error box naming it and ends the handler. False then.
    template <typename Action>
    bool Guarded(Action action);
    QString Title() const;

    TServiceSettings& m_settings;
    IMessageBoxes& m_boxes;
    bool m_showing = false;  // ShowFields is setting the controls

    QTabWidget* m_pages;
    QWidget* m_tabSheet2;
    QWidget* m_tabSheet1;
    QLabel* m_label4;
    QLineEdit* m_socksPort;
    QLabel* m_label5;
    QLabel* m_label6;
    QLineEdit* m_httpPort;
    QLabel* m_label7;
    QCheckBox* m_localConnectOnly;
    QPushButton* m_button6;
    QLabel* m_label8;
    QLabel* m_label1;
    QComboBox* m_host;
    QLabel* m_label2;
    QComboBox* m_port;
    QLabel* m_label9;
    QLabel* m_label3;
    QLineEdit* m_localPort;
    QCheckBox* m_useOnline;
    QPushButton* m_button4;
    QPushButton* m_button5;
    QPushButton* m_button1;
    QPushButton* m_button2;
    QPushButton* m_button3;
};

}  // namespace tarnwix::gui
